// The multipart form parser against a table of bodies: what browsers send, and each rule it
// refuses (boundaries, parts, limits, header lines, line ends).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "multipart_form.h"

namespace {

// The Content-Type used by most cases. Its boundary XyZ is the one that file_part, field_part and
// end write, so bodies built from them parse only under this type or another that names the same
// boundary.
const std::string type = "multipart/form-data; boundary=XyZ";

std::string file_part(const std::string &filename, const std::string &content,
                      const std::string &name = "files") {
    return "--XyZ\r\nContent-Disposition: form-data; name=\"" + name + "\"; filename=\"" +
           filename + "\"\r\nContent-Type: text/plain\r\n\r\n" + content + "\r\n";
}

std::string field_part(const std::string &name, const std::string &value) {
    return "--XyZ\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value +
           "\r\n";
}

// The closing delimiter. The second parse in TakesWhatBrowsersSend shows that the trailing CR LF
// may also be absent.
const std::string end = "--XyZ--\r\n";

TEST(MultipartForm, TakesWhatBrowsersSend) {
    multipart_limits limits;
    std::vector<multipart_part> parts;
    std::string error;
    // Contents that hold CR LF, a bare LF, and text like a boundary that is not one.
    const std::string body = field_part("csrf", "abc") +
                             file_part("UCID_20261217.txt", "a\r\nb\n") + file_part("", "") +
                             file_part("x.txt", "x--XyZ is\r\n-XyZ") + end;
    ASSERT_TRUE(parse_multipart_form(type, body, limits, &parts, &error)) << error;
    ASSERT_EQ(parts.size(), 3u); // the empty file input is left out
    EXPECT_EQ(parts[0].name, "csrf");
    EXPECT_FALSE(parts[0].filename.has_value());
    EXPECT_EQ(parts[0].content, "abc");
    EXPECT_EQ(*parts[1].filename, "UCID_20261217.txt");
    EXPECT_EQ(parts[1].content, "a\r\nb\n");
    // A delimiter counts only as CR LF followed by "--XyZ". So "x--XyZ" in mid-line and "\r\n-XyZ"
    // with one dash both stay in the content.
    EXPECT_EQ(parts[2].content, "x--XyZ is\r\n-XyZ");

    // A quoted boundary, upper-case names, no CR LF after the closing boundary, an empty value.
    ASSERT_TRUE(parse_multipart_form("Multipart/Form-Data; charset=utf-8; boundary=\"XyZ\"",
                                     "--XyZ\r\ncontent-disposition: form-data; name=date\r\n\r\n"
                                     "\r\n--XyZ--",
                                     limits, &parts, &error))
        << error;
    // The same parts vector holds three parts from the first call. A size of one here shows that
    // parsing replaces what the vector held instead of appending to it.
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0].name, "date");
    EXPECT_EQ(parts[0].content, "");
}

TEST(MultipartForm, RefusesBrokenBodies) {
    multipart_limits limits;
    // Each limit is set small so that one case crosses it by a single part or byte: two files of 8
    // bytes, two fields of 4 bytes, and two header lines per part. The "too many header lines"
    // part has three.
    limits.files = 2;
    limits.file_bytes = 8;
    limits.fields = 2;
    limits.field_bytes = 4;
    limits.header_lines = 2;
    // Exactly file_bytes long. Three of these exceed files = 2.
    const std::string ok_file = file_part("a.txt", "12345678");
    struct body_case {
        const char *what;
        std::string content_type;
        std::string body;
    } cases[] = {
        {"not multipart", "application/x-www-form-urlencoded", field_part("a", "1") + end},
        {"no boundary", "multipart/form-data", field_part("a", "1") + end},
        {"empty boundary", "multipart/form-data; boundary=\"\"", "--\r\n"},
        {"boundary too long", "multipart/form-data; boundary=" + std::string(71, 'b'),
         "--" + std::string(71, 'b') + "\r\n"},
        {"two boundary parameters", type + "; boundary=Q", field_part("a", "1") + end},
        {"a preamble", type, "hello\r\n" + field_part("a", "1") + end},
        {"no closing boundary", type, field_part("a", "1")},
        {"cut inside a part", type, "--XyZ\r\nContent-Disposition: form-data; name=a\r\n\r\n1"},
        {"an epilogue", type, field_part("a", "1") + "--XyZ--\r\nmore"},
        {"boundary without CR LF", type, field_part("a", "1") + "--XyZ  \r\n" + end},
        {"no end of headers", type, "--XyZ\r\nContent-Disposition: form-data; name=a\r\n--XyZ--"},
        {"no headers", type, "--XyZ\r\n\r\n1\r\n" + end},
        {"no disposition", type, "--XyZ\r\nContent-Type: text/plain\r\n\r\n1\r\n" + end},
        {"no name", type, "--XyZ\r\nContent-Disposition: form-data\r\n\r\n1\r\n" + end},
        {"empty name", type, field_part("", "1") + end},
        {"not form-data", type, "--XyZ\r\nContent-Disposition: inline; name=a\r\n\r\n1\r\n" + end},
        {"two dispositions", type,
         "--XyZ\r\nContent-Disposition: form-data; name=a\r\nContent-Disposition: form-data; "
         "name=b\r\n\r\n1\r\n" +
             end},
        {"name given twice in one line", type,
         "--XyZ\r\nContent-Disposition: form-data; name=a; name=b\r\n\r\n1\r\n" + end},
        {"unclosed quote", type,
         "--XyZ\r\nContent-Disposition: form-data; name=\"a\r\n\r\n1\r\n" + end},
        {"bare LF in a header line", type,
         "--XyZ\r\nContent-Disposition: form-data; name=a\nX: y\r\n\r\n1\r\n" + end},
        {"bare CR in a header line", type,
         "--XyZ\r\nContent-Disposition: form-data; name=a\rX: y\r\n\r\n1\r\n" + end},
        {"LF-only line ends", type,
         "--XyZ\nContent-Disposition: form-data; name=a\n\n1\n--XyZ--\n"},
        {"folded header line", type,
         "--XyZ\r\nContent-Disposition: form-data;\r\n name=a\r\n\r\n1\r\n" + end},
        {"header line without a colon", type,
         "--XyZ\r\nContent-Disposition: form-data; name=a\r\nnocolon\r\n\r\n1\r\n" + end},
        {"NUL in a header line", type,
         std::string("--XyZ\r\nContent-Disposition: form-data; name=a\r\nX: ") + '\0' +
             "\r\n\r\n1\r\n" + end},
        {"too many header lines", type,
         "--XyZ\r\nContent-Disposition: form-data; name=a\r\nA: 1\r\nB: 2\r\n\r\n1\r\n" + end},
        {"field given twice", type, field_part("a", "1") + field_part("a", "2") + end},
        {"too many fields", type,
         field_part("a", "1") + field_part("b", "2") + field_part("c", "3") + end},
        {"field too long", type, field_part("a", "12345") + end},
        {"file too large", type, file_part("a.txt", "123456789") + end},
        {"too many files", type, ok_file + ok_file + ok_file + end},
    };
    // Every refusal must return false, set an error and leave parts empty. This holds even when
    // earlier parts were sound, as in "too many fields", where the third field fails after two
    // good ones.
    for (const body_case &c : cases) {
        std::vector<multipart_part> parts;
        std::string error;
        EXPECT_FALSE(parse_multipart_form(c.content_type, c.body, limits, &parts, &error))
            << c.what;
        EXPECT_FALSE(error.empty()) << c.what;
        EXPECT_TRUE(parts.empty()) << c.what;
    }
    // At the limits exactly: taken.
    std::vector<multipart_part> parts;
    std::string error;
    // Every limit is met exactly: two 8-byte files, each with two header lines, and one 4-byte
    // field. Both files share the name "files", so the duplicate-name refusal applies to fields
    // only.
    EXPECT_TRUE(parse_multipart_form(type, ok_file + ok_file + field_part("a", "1234") + end,
                                     limits, &parts, &error))
        << error;
}

// Builds the largest body that the default limits accept. The 70-character boundary is one shorter
// than the refused case, and each part carries 900-byte names in its headers. The test checks that
// multipart_body_bound covers this body and is at most twice its size.
TEST(MultipartForm, BoundCoversTheLargestForm) {
    multipart_limits limits;
    const std::string boundary(70, 'b');
    std::string body;
    auto part = [&](const std::string &disposition, const std::string &content) {
        body += "--" + boundary + "\r\n" + disposition + "\r\n\r\n" + content + "\r\n";
    };
    std::string long_name(900, 'n');
    for (size_t i = 0; i < limits.files; ++i) {
        part("Content-Disposition: form-data; name=files; filename=\"" + long_name + "\"",
             std::string(limits.file_bytes, 'x'));
    }
    for (size_t i = 0; i < limits.fields; ++i) {
        // The index makes each field name distinct, because a repeated field name is refused.
        part("Content-Disposition: form-data; name=f" + std::to_string(i) + long_name,
             std::string(limits.field_bytes, 'v'));
    }
    body += "--" + boundary + "--\r\n";
    std::vector<multipart_part> parts;
    std::string error;
    ASSERT_TRUE(parse_multipart_form("multipart/form-data; boundary=" + boundary, body, limits,
                                     &parts, &error))
        << error;
    EXPECT_LE(body.size(), multipart_body_bound(limits));
    EXPECT_GE(body.size() * 2, multipart_body_bound(limits)); // and not far above it
}

} // namespace
