// A scope in which the process runs under de_DE.UTF-8, as it does when Qt takes the locale from a German
// desktop's environment: its decimal separator is a comma. Engine number text must not follow it.
#ifndef PLENWOOD_TESTS_LOCALE_FIXTURE_H
#define PLENWOOD_TESTS_LOCALE_FIXTURE_H

#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <string>

namespace locale_test {

inline constexpr const char* kCommaLocale = "de_DE.UTF-8";

// Switches every category to de_DE.UTF-8 and restores the earlier setting when it goes. Tests call
// ASSERT_TRUE(scope.active()) << scope.problem(): a machine without the locale fails the test rather than
// quietly testing under "C".
class CommaLocaleScope {
public:
    CommaLocaleScope()
    {
        const char* previous = setlocale(LC_ALL, nullptr);
        saved_ = previous != nullptr ? previous : "C";
        if (setlocale(LC_ALL, kCommaLocale) == nullptr) {
            problem_ = std::string(kCommaLocale) +
                       " is not installed; generate it with: localedef -i de_DE -f UTF-8 de_DE.UTF-8";
            return;
        }
        const char* point = localeconv()->decimal_point;
        if (point == nullptr || strcmp(point, ",") != 0) {
            problem_ = std::string(kCommaLocale) + " is installed without a decimal comma";
            return;
        }
        active_ = true;
    }
    ~CommaLocaleScope() { setlocale(LC_ALL, saved_.c_str()); }
    CommaLocaleScope(const CommaLocaleScope&) = delete;
    CommaLocaleScope& operator=(const CommaLocaleScope&) = delete;

    bool active() const { return active_; }
    const std::string& problem() const { return problem_; }

private:
    std::string saved_;
    std::string problem_;
    bool active_ = false;
};

} // namespace locale_test

#endif
