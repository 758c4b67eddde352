// test-labels: unit
// The LAN device search's texts: the cookie line read from a table of answers probed hosts may
// give, and the host addresses of a subnet.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <string>

#include "engine/vod/lan_search.h"
#include "platform/errors.h"

namespace {

// Table-driven checks of two functions that need no engine and no network. The first test hands
// lan_search_read_answer whole answers with an explicit length and compares both its return value
// and the text it leaves in the caller's buffer. The second hands lan_search_subnet_range an
// address and a mask and compares the two ends it writes.
TEST(LanSearchAnswer, ReadsTheCookieLineOfATableOfAnswers) {
    const std::string head = "HTTP/1.1 200 OK\r\nServer: box\r\n";
    std::string noise(1024, '\0');
    // The step of 131 modulo the prime 251 makes neighbouring bytes always differ, so the double o
    // of the cookie name cannot occur by chance. Zero bytes do occur, so the length and not a
    // terminator must bound the scan.
    for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 131 + 7) % 251);
    const std::string long_value(400, 'v');
    struct Case {
        const char* why;
        std::string answer;
        int found;
        std::string cookie;
    } cases[] = {
        {"a cookie line", head + "Cookie: TE=box\r\nContent-Length: 0\r\n\r\n", 1, "Cookie: TE=box"},
        {"no cookie line", head + "Content-Length: 0\r\n\r\n", 0, ""},
        {"a cookie line without CRLF runs to the end", head + "Cookie: TE=box", 1, "Cookie: TE=box"},
        {"a lone LF does not end it", head + "Cookie: a\nb\r\n", 1, "Cookie: a\nb"},
        {"a line over 255 bytes is cut", head + "Cookie: " + long_value + "\r\n\r\n", 1,
         ("Cookie: " + long_value).substr(0, 255)},
        {"the name alone", "Cookie:", 1, "Cookie:"},
        {"the name in another case is none", head + "cookie: TE=box\r\n\r\n", 0, ""},
        {"the name anywhere in the answer", "xxCookie: in-body", 1, "Cookie: in-body"},
        {"1,024 bytes of noise", noise, 0, ""},
        {"an empty answer", "", 0, ""},
    };
    for (const Case& c : cases) {
        char cookie[LAN_SEARCH_COOKIE_SIZE];
        // The fill makes a missing terminator or an untouched buffer show up in the string
        // comparison, also for answers without a cookie line.
        memset(cookie, 'x', sizeof cookie);
        EXPECT_EQ(lan_search_read_answer(c.answer.data(), static_cast<u32>(c.answer.size()), cookie), c.found) << c.why;
        EXPECT_EQ(std::string(cookie), c.cookie) << c.why;
    }
}

TEST(LanSearchRange, IsTheSubnetBetweenItsNetworkAndBroadcastAddresses) {
    struct Case {
        const char* ip;
        const char* mask;
        u32 first;
        u32 last;
    } cases[] = {
        {"192.168.1.20", "255.255.255.0", 0xC0A80101u, 0xC0A801FEu},
        {"10.1.2.3", "255.255.0.0", 0x0A010001u, 0x0A01FFFEu},
        {"172.16.5.9", "255.255.255.252", 0xAC100509u, 0xAC10050Au},
    };
    for (const Case& c : cases) {
        u32 first = 0;
        u32 last = 0;
        lan_search_subnet_range(inet_addr(c.ip), inet_addr(c.mask), &first, &last);
        EXPECT_EQ(first, c.first) << c.ip;
        EXPECT_EQ(last, c.last) << c.ip;
    }
}

}  // namespace
