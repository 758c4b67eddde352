// The FTP reply parser: which line of the control connection's bytes answers a command, and the
// numbers read from 213, 227 and 150 texts, which come from the server and must not overflow.
#include "engine/connect/ftp_reply.h"

#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "engine/connect/ftp_errors.h"
#include "platform/errors.h"

namespace {

struct ReplyCase {
    const char* bytes;
    u32 flags;
    int result;
    u32 code;
    const char* text;
    const char* left;  // what is left in the buffer once the reply is consumed
    const char* why;
};

TEST(FtpReply, FindsTheReplyAmongTheLines) {
    const ReplyCase cases[] = {
        {"220 Welcome\r\n331 Password\r\n", 0, SUCCESS, 331, "Password", "", "the greeting before USER's answer"},
        {"220-Hello\r\n220 there\r\n", 0, FTP_ERR_REPLY_INCOMPLETE, 0, "", "", "a multi-line greeting only"},
        {"211-Features:\r\n REST STREAM\r\n SIZE\r\n211 End\r\n", 0, SUCCESS, 211, "End", "",
         "continuation lines are skipped"},
        {"211-Features:\r\n REST STREAM\r\n", 0, FTP_ERR_REPLY_INCOMPLETE, 0, "", "", "the last line is still to come"},
        {"150 Opening\r\n226 Done\r\n", 0, SUCCESS, 150, "Opening", "226 Done\r\n", "the next reply stays held"},
        {"250 OK", 0, FTP_ERR_REPLY_INCOMPLETE, 0, "", "", "no CR LF yet"},
        {"250 OK\n", 0, FTP_ERR_REPLY_INCOMPLETE, 0, "", "", "a bare LF does not end a line"},
        {"451 local error\r\n350 Restarting\r\n", 0, SUCCESS, 350, "Restarting", "", "451 is skipped"},
        {"451 aborted\r\n", FTP_REPLY_TRANSFER_OPEN, SUCCESS, 451, "aborted", "", "451 ends an open transfer"},
        {"226 Transfer complete\r\n227 Entering (1,2,3,4,5,6)\r\n", FTP_REPLY_AFTER_PASV, SUCCESS, 227,
         "Entering (1,2,3,4,5,6)", "", "a transfer's leftover before the 227"},
        {"225 No transfer to ABOR\r\n", FTP_REPLY_AFTER_PASV, FTP_ERR_REPLY_INCOMPLETE, 0, "", "",
         "a leftover alone: read on"},
        {"226 Transfer complete\r\n", 0, SUCCESS, 226, "Transfer complete", "", "226 answers ABOR"},
        {"226\r\n200 OK\r\n", 0, SUCCESS, 200, "OK", "", "a code without its space is no reply"},
        {"2x6 odd\r\n200 OK\r\n", 0, SUCCESS, 200, "OK", "", "a code must be three digits"},
        {"502 \r\n", 0, SUCCESS, 502, "", "", "an empty text"},
        // Multi-line replies as RFC 959 allows them.
        {"250-First\r\n250 is not the end without being it\r\n", 0, SUCCESS, 250,
         "is not the end without being it", "", "the same code and a space ends it"},
        {"230-Welcome\r\n123 a line that looks like a reply\r\n230 Logged in\r\n", 0, SUCCESS, 230, "Logged in",
         "", "an inner line beginning with another code belongs to the reply"},
        {"230-Welcome\r\n 230 padded\r\n\r\n230-still inside\r\n230 Done\r\n", 0, SUCCESS, 230, "Done", "",
         "inner lines beginning with a space, empty ones, and the code with a dash"},
        {"230-Welcome\r\n331 Password\r\n", 0, FTP_ERR_REPLY_INCOMPLETE, 0, "", "",
         "another code and a space inside a multi-line reply does not end it"},
        {"220-Banner\r\n331 inside the banner\r\n220 Ready\r\n331 Password\r\n", 0, SUCCESS, 331, "Password", "",
         "a whole multi-line greeting is skipped"},
        {"211-Features:\r\n211-SIZE\r\n211 End\r\n200 OK\r\n", 0, SUCCESS, 211, "End", "200 OK\r\n",
         "dashed lines of the same code inside"},
        {"2115-odd\r\n200 OK\r\n", 0, SUCCESS, 200, "OK", "", "four digits open nothing"},
    };
    for (const ReplyCase& c : cases) {
        std::string buffer = c.bytes;
        FTP_REPLY reply = {};
        int ret = ftp_reply_next(buffer.data(), static_cast<u32>(buffer.size()), c.flags, &reply);
        EXPECT_EQ(ret, c.result) << c.why;
        if (ret != SUCCESS || c.result != SUCCESS) continue;
        EXPECT_EQ(reply.code, c.code) << c.why;
        EXPECT_EQ(buffer.substr(reply.text_offset, reply.text_length), c.text) << c.why;
        EXPECT_EQ(buffer.substr(reply.end), c.left) << c.why;
    }
}

// Lines and replies are bounded: a server that never ends its line or its reply fails the
// session instead of filling memory.
TEST(FtpReply, LinesAndRepliesAreBounded) {
    const std::string long_line(FTP_REPLY_LINE_MAX, 'x');
    std::string long_reply = "220-Banner\r\n";
    while (long_reply.size() <= FTP_REPLY_MAX) long_reply += " a line of the banner that goes on and on\r\n";
    struct Case {
        std::string bytes;
        int result;
        const char* why;
    };
    const Case cases[] = {
        {"230 " + std::string(FTP_REPLY_LINE_MAX - 6, 'x') + "\r\n", SUCCESS, "a line of 8 KiB with its CR LF"},
        {"230 " + long_line + "\r\n", FTP_ERR_REPLY_TOO_LONG, "a line over 8 KiB"},
        {"230 " + long_line, FTP_ERR_REPLY_TOO_LONG, "8 KiB without an end of line yet"},
        {"230 " + std::string(100, 'x'), FTP_ERR_REPLY_INCOMPLETE, "a short line still coming"},
        {"230-Welcome\r\n" + std::string(FTP_REPLY_LINE_MAX - 2, 'y') + "\r\n230 Done\r\n", SUCCESS,
         "an 8 KiB line inside a multi-line reply"},
        {long_reply, FTP_ERR_REPLY_TOO_LONG, "a banner over 64 KiB that has not ended"},
        {long_reply + "220 Ready\r\n", FTP_ERR_REPLY_TOO_LONG, "a banner over 64 KiB, ended"},
    };
    for (const Case& c : cases) {
        FTP_REPLY reply = {};
        EXPECT_EQ(ftp_reply_next(c.bytes.data(), static_cast<u32>(c.bytes.size()), 0, &reply), c.result) << c.why;
    }
}

struct PasvCase {
    std::string text;
    int result;
    const char* host;
    u32 port;
    const char* why;
};

TEST(FtpReply, ReadsThePassiveAddressWithinBounds) {
    const PasvCase cases[] = {
        {"Entering Passive Mode (127,0,0,2,156,41).", SUCCESS, "127.0.0.2", 156 * 256 + 41, "vsftpd's form"},
        {"=( 10, 1, 2, 3, 4, 1 )", SUCCESS, "10.1.2.3", 1025, "blanks around the numbers"},
        {"(127,0,0,1,255,255)", SUCCESS, "127.0.0.1", 65535, "the highest port"},
        {"(127,0,0,1,256,1)", FTP_ERR_BAD_PASV, "", 0, "a number above 255 would wrap the port"},
        {"(300,0,0,1,4,1)", FTP_ERR_BAD_PASV, "", 0, "an address byte above 255"},
        {"(127,0,0,1,99999999999999999999,1)", FTP_ERR_BAD_PASV, "", 0, "a long number stops early"},
        {"(127,0,0,1,0,0)", FTP_ERR_BAD_PASV, "", 0, "port 0"},
        {"(127,0,0,1,4)", FTP_ERR_BAD_PASV, "", 0, "five numbers"},
        {"(127,0,0,1,4,1,9)", FTP_ERR_BAD_PASV, "", 0, "seven numbers"},
        {"(127,0,0,1,4,x)", FTP_ERR_BAD_PASV, "", 0, "not a number"},
        {"(127,0,,1,4,1)", FTP_ERR_BAD_PASV, "", 0, "an empty number"},
        {"127,0,0,1,4,1", FTP_ERR_BAD_PASV, "", 0, "no parentheses"},
        {"(127,0,0,1,4,1", FTP_ERR_BAD_PASV, "", 0, "no closing parenthesis"},
        {"(" + std::string(130, '1') + ",0,0,1,4,1)", FTP_ERR_PASV_TOO_LONG, "", 0, "a host text over 127"},
        {"(" + std::string(121, '0') + "1,0,0,1,4,1)", FTP_ERR_PASV_TOO_LONG, "", 0, "exactly 128 characters"},
        {"(" + std::string(120, '0') + "1,0,0,1,4,1)", SUCCESS, "", 1025, "127 characters fit"},
        {"(1,2,3,4," + std::string(128, '0') + ",1)", FTP_ERR_PASV_TOO_LONG, "", 0, "a port text over 127"},
    };
    for (const PasvCase& c : cases) {
        char host[FTP_PASV_HOST_SIZE] = {};
        u32 port = 0;
        EXPECT_EQ(ftp_reply_parse_pasv(c.text.data(), static_cast<u32>(c.text.size()), host, sizeof host, &port),
                  c.result)
            << c.why;
        if (c.result != SUCCESS) continue;
        EXPECT_EQ(port, c.port) << c.why;
        if (c.host[0] != '\0') {
            EXPECT_STREQ(host, c.host) << c.why;
        }
    }
}

struct SizeCase {
    const char* text;
    int result;
    u64 size;
    const char* why;
};

TEST(FtpReply, ReadsSizesUpTo64Bits) {
    const SizeCase size_replies[] = {
        {"100000", SUCCESS, 100000, "a SIZE answer"},
        {"4294967296", SUCCESS, 4294967296ull, "past 32 bits"},
        {"18446744073709551615", SUCCESS, ~0ull, "the largest u64"},
        {"18446744073709551616", FTP_ERR_BAD_SIZE, 0, "one more overflows"},
        {"99999999999999999999999", FTP_ERR_BAD_SIZE, 0, "far past 64 bits"},
        {"12a", FTP_ERR_BAD_SIZE, 0, "not a number"},
        {"100 ", FTP_ERR_BAD_SIZE, 0, "a trailing blank"},
        {"", FTP_ERR_UNEXPECTED_REPLY, 0, "no text"},
    };
    for (const SizeCase& c : size_replies) {
        u64 size = 0;
        EXPECT_EQ(ftp_reply_parse_size(c.text, static_cast<u32>(strlen(c.text)), &size), c.result) << c.why;
        if (c.result == SUCCESS) {
            EXPECT_EQ(size, c.size) << c.why;
        }
    }

    const SizeCase announcements[] = {
        {"Opening BINARY mode data connection for f.bin (100000 bytes).", SUCCESS, 100000, "vsftpd's form"},
        {"Opening for a(1).bin (5 bytes)", SUCCESS, 5, "the last '(' counts"},
        {"Opening (7)", SUCCESS, 7, "the number ends at ')'"},
        {"File status okay. About to open data connection.", 1, 0, "no size announced"},
        {"Opening (no close", 1, 0, "no ')' after the '('"},
        {"Opening (abc bytes)", FTP_ERR_BAD_FILE_SIZE, 0, "not a number"},
        {"Opening ( bytes)", FTP_ERR_BAD_FILE_SIZE, 0, "no digits"},
        {"Opening (18446744073709551615 bytes)", SUCCESS, ~0ull, "20 digits"},
        {"Opening (18446744073709551616 bytes)", FTP_ERR_BAD_FILE_SIZE, 0, "20 digits past 64 bits"},
        {"Opening (000000000000000000001 bytes)", FTP_ERR_BAD_FILE_SIZE, 0, "21 digits"},
    };
    for (const SizeCase& c : announcements) {
        u64 size = 0;
        EXPECT_EQ(ftp_reply_parse_transfer_size(c.text, static_cast<u32>(strlen(c.text)), &size), c.result) << c.why;
        if (c.result == SUCCESS) {
            EXPECT_EQ(size, c.size) << c.why;
        }
    }
}

}  // namespace
