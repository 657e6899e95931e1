// A log with one source whose messages a test reads back: the texts and tags the engine logged.
#ifndef PLENWOOD_TESTS_LOG_FIXTURE_H
#define PLENWOOD_TESTS_LOG_FIXTURE_H

#include "c/log.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace log_test {

class LogMessages {
public:
    // With `markAll` the destination asks for every message, marked, so that a writer holding messages back
    // delivers them all.
    explicit LogMessages(bool markAll = false)
    {
        static const LOGDEST_FUNCTIONS functions = {create,  nullptr, write,   nullptr,
                                                    nullptr, nullptr, nullptr, nullptr};
        static const LOGDEST_FUNCTIONS marking = {create,  nullptr, write,   nullptr,
                                                  nullptr, nullptr, nullptr, everything};
        EXPECT_EQ(LogCreate(&log_), RC_SUCCESS);
        EXPECT_EQ(LogSrcCreate(&source_), RC_SUCCESS);
        EXPECT_EQ(LogDestCreateWithFunctions(&destination_, 0, markAll ? &marking : &functions, this),
                  RC_SUCCESS);
        EXPECT_EQ(LogAttachSrc(log_, source_), RC_SUCCESS);
        EXPECT_EQ(LogAttachDest(log_, destination_), RC_SUCCESS);
        EXPECT_EQ(LogSetSeverityMask(log_, LOG_MASK_ALL_SEVERITIES | (markAll ? LOG_MASK_ALL_MESSAGES : 0)),
                  RC_SUCCESS);
    }
    ~LogMessages()
    {
        EXPECT_EQ(LogSrcDestroy(source_), RC_SUCCESS);
        EXPECT_EQ(LogDestDestroy(destination_), RC_SUCCESS);
        EXPECT_EQ(LogDestroy(log_), RC_SUCCESS);
    }
    LogMessages(const LogMessages&) = delete;
    LogMessages& operator=(const LogMessages&) = delete;

    LogSrc* source() const { return source_; }
    // The log itself, for a record that attaches a source of its own to it.
    Log* log() const { return log_; }

    // "TAG text" for each message, in order.
    std::vector<std::string> messages() const
    {
        std::lock_guard<std::mutex> hold(mutex_);
        return messages_;
    }

    // The severity of each message, in order.
    std::vector<int32_t> severities() const
    {
        std::lock_guard<std::mutex> hold(mutex_);
        return severities_;
    }

    // The extra number of each message, in order.
    std::vector<int32_t> numbers() const
    {
        std::lock_guard<std::mutex> hold(mutex_);
        return numbers_;
    }

    void clear()
    {
        std::lock_guard<std::mutex> hold(mutex_);
        messages_.clear();
        severities_.clear();
        numbers_.clear();
    }

private:
    static RC create(void** handle, void* parameter)
    {
        *handle = parameter;
        return RC_SUCCESS;
    }
    static RC everything(void*, uint32_t* mask)
    {
        *mask = LOG_MASK_ALL_SEVERITIES | LOG_MASK_ALL_MESSAGES;
        return RC_SUCCESS;
    }
    static RC write(void* handle, const LOG_POS*, const char* tag, const char* text, int32_t severity,
                    int32_t number, bool)
    {
        LogMessages* self = static_cast<LogMessages*>(handle);
        std::lock_guard<std::mutex> hold(self->mutex_);
        self->messages_.push_back(std::string(tag != nullptr ? tag : "") + " " + text);
        self->severities_.push_back(severity);
        self->numbers_.push_back(number);
        return RC_SUCCESS;
    }

    Log* log_ = nullptr;
    LogSrc* source_ = nullptr;
    LogDest* destination_ = nullptr;
    mutable std::mutex mutex_;
    std::vector<std::string> messages_;
    std::vector<int32_t> severities_;
    std::vector<int32_t> numbers_;
};

} // namespace log_test

#endif
