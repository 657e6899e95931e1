// The mapper's messages cut what they quote: a huge element name shows its first 256 bytes, so that a
// message costs the same whatever the grammar names its elements.
#include "tests/c/mapping_fixture.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace mapping_test;

TEST(StructureMapperMessages, AHugeNameIsCutInMessages)
{
    const struct {
        size_t nameBytes;
        size_t shownBytes;
    } cases[] = {{16, 16}, {256, 256}, {257, 256}, {100000, 256}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.nameBytes);
        const std::string name(c.nameBytes, 'n');
        Mapping m("<structure name=\"S\" length=\"remaining\"><number name=\"" + name +
                      "\" type=\"integer\" length=\"1\"/></structure>",
                  Bytes{7});
        ASSERT_EQ(m.run(), RC_SUCCESS);
        // The step message that reads the value names the element, at debug level.
        const std::string shown =
            "Read value for element '" + std::string(c.shownBytes, 'n') + "' of structure 'S': '7'";
        EXPECT_EQ(loggedCount(m.log, shown), 1u);
        for (const std::string& message : m.log.messages())
            EXPECT_EQ(message.find(std::string(c.shownBytes + 1, 'n')), std::string::npos);
    }
}

} // namespace
