#include "foundation/sys/zo_read_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/base/memory.h"

namespace {

// Every line of the text as zoReadLine hands them out (bytes up to the
// returned length).
std::vector<std::string> readAll(const std::string &text)
{
    FILE *stream = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
    EXPECT_NE(stream, nullptr);
    std::vector<std::string> lines;
    char *line = nullptr;
    size_t capacity = 0;
    ssize_t n;
    while ((n = zoReadLine(stream, &line, &capacity)) > 0) {
        EXPECT_EQ(line[n], '\0');
        lines.emplace_back(line, static_cast<size_t>(n));
    }
    EXPECT_EQ(n, 0);
    bvFree(line);
    fclose(stream);
    return lines;
}

TEST(ZoReadLine, LinesAreReadWhole)
{
    const std::string longLine = std::string(100000, 'x') + "\n";
    using Lines = std::vector<std::string>;
    EXPECT_EQ(readAll(""), Lines{});
    EXPECT_EQ(readAll("a\nb"), (Lines{"a\n", "b"}));
    EXPECT_EQ(readAll("\n\n"), (Lines{"\n", "\n"}));
    EXPECT_EQ(readAll(longLine + "y\n"), (Lines{longLine, "y\n"}));
    // A NUL byte neither ends the line nor joins it to the next one.
    EXPECT_EQ(readAll(std::string("a\0b\nc\n", 6)), (Lines{std::string("a\0b\n", 4), "c\n"}));
}

}  // namespace
