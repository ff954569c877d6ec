#include "platform/data/url.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace qel::platform {
namespace {

TEST(UrlTest, SplitsEveryComponent) {
  const auto url = Url::parse("HTTPS://User:Pass@Relay.Example.COM:8443/a/b%2Fc?x=1&y=%7E#frag/?");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme, "https");
  EXPECT_EQ(url->userinfo, "User:Pass");
  EXPECT_EQ(url->host, "relay.example.com");
  EXPECT_EQ(url->port, 8443);
  EXPECT_EQ(url->path, "/a/b%2Fc");
  EXPECT_EQ(url->query, "x=1&y=%7E");
  EXPECT_EQ(url->fragment, "frag/?");
}

TEST(UrlTest, AbsentComponentsStayAbsent) {
  const auto url = Url::parse("quic://relay.example");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->host, "relay.example");
  EXPECT_FALSE(url->userinfo);
  EXPECT_FALSE(url->port);
  EXPECT_EQ(url->path, "");
  EXPECT_FALSE(url->query);
  EXPECT_FALSE(url->fragment);

  // An empty query or fragment is present, and distinct from none.
  const auto empty = Url::parse("http://h/?#");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->query, "");
  EXPECT_EQ(empty->fragment, "");
}

struct PortCase {
  const char* text;
  bool parses;
  std::optional<std::uint16_t> port;
};

void PrintTo(const PortCase& c, std::ostream* os) { *os << c.text; }

class UrlPortTest : public testing::TestWithParam<PortCase> {};

TEST_P(UrlPortTest, IsRangeChecked) {
  const auto& c = GetParam();
  const auto url = Url::parse(c.text);
  ASSERT_EQ(url.has_value(), c.parses) << c.text;
  if (url) {
    EXPECT_EQ(url->port, c.port) << c.text;
  }
}

INSTANTIATE_TEST_SUITE_P(Ports, UrlPortTest,
                         testing::Values(PortCase{"http://h:0/", true, 0}, PortCase{"http://h:65535/", true, 65535},
                                         PortCase{"http://h:080", true, 80}, PortCase{"http://h:/", true, std::nullopt},
                                         PortCase{"http://h:65536/", false, {}},
                                         PortCase{"http://h:99999999999999999999999/", false, {}},
                                         PortCase{"http://h:-1/", false, {}}, PortCase{"http://h:8a/", false, {}},
                                         PortCase{"http://h:80:81/", false, {}},
                                         PortCase{"http://[::1]:65536/", false, {}},
                                         PortCase{"http://[::1]:443/", true, 443}));

struct HostCase {
  const char* text;
  std::optional<std::string> host;  // none: the text is no URL
};

void PrintTo(const HostCase& c, std::ostream* os) { *os << c.text; }

class UrlHostTest : public testing::TestWithParam<HostCase> {};

TEST_P(UrlHostTest, ParsesLiteralsAndNames) {
  const auto& c = GetParam();
  const auto url = Url::parse(c.text);
  if (!c.host) {
    EXPECT_FALSE(url) << c.text;
    return;
  }
  ASSERT_TRUE(url) << c.text;
  EXPECT_EQ(url->host, *c.host) << c.text;
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, UrlHostTest,
    testing::Values(
        // IPv6 literals lose their brackets and are lower-cased.
        HostCase{"http://[::1]/", "::1"}, HostCase{"http://[::]/", "::"},
        HostCase{"http://[2001:DB8::A]:80/", "2001:db8::a"}, HostCase{"http://[1:2:3:4:5:6:7:8]/", "1:2:3:4:5:6:7:8"},
        HostCase{"http://[1:2:3:4:5:6:7::]/", "1:2:3:4:5:6:7::"},
        HostCase{"http://[::ffff:192.0.2.1]/", "::ffff:192.0.2.1"},
        HostCase{"http://[1:2:3:4:5:6:192.0.2.1]/", "1:2:3:4:5:6:192.0.2.1"},
        HostCase{"http://[v1.fe80::a+en1]/", "v1.fe80::a+en1"},
        HostCase{"http://[1:2:3:4:5:6:7]/", std::nullopt},      // too few groups
        HostCase{"http://[1:2:3:4:5:6:7:8:9]/", std::nullopt},  // too many
        HostCase{"http://[1:2:3:4:5:6:7::8]/", std::nullopt},   // "::" must stand for a group
        HostCase{"http://[1::2::3]/", std::nullopt}, HostCase{"http://[12345::]/", std::nullopt},
        HostCase{"http://[::1.2.3.256]/", std::nullopt}, HostCase{"http://[::01.2.3.4]/", std::nullopt},
        HostCase{"http://[1.2.3.4::]/", std::nullopt}, HostCase{"http://[::1/", std::nullopt},
        HostCase{"http://[::1]x/", std::nullopt}, HostCase{"http://[fe80::1%25eth0]/", std::nullopt},
        HostCase{"http://[]/", std::nullopt}, HostCase{"http://::1/", std::nullopt},
        // Registered names and IPv4 addresses.
        HostCase{"http://192.0.2.1:80/", "192.0.2.1"}, HostCase{"http://SYD1.Relay.Example/", "syd1.relay.example"},
        // Percent triplets are kept as written, not decoded or re-cased.
        HostCase{"http://A%C3%A9B.example/", "a%C3%A9b.example"}, HostCase{"http://a%2/", std::nullopt},
        HostCase{"http://a%zz/", std::nullopt}, HostCase{"http://a b/", std::nullopt},
        HostCase{"http://a@b@c/", std::nullopt}, HostCase{"http://h\xC3\xA9.example/", std::nullopt},
        // An authority may have an empty host.
        HostCase{"file:///etc/hosts", ""}, HostCase{"http://:80/", ""}));

TEST(UrlTest, UserinfoMayHoldColonsAndEscapes) {
  const auto url = Url::parse("sftp://me:p%40ss:w@host/");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->userinfo, "me:p%40ss:w");
  EXPECT_EQ(url->host, "host");

  const auto empty = Url::parse("sftp://@host");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->userinfo, "");

  EXPECT_FALSE(Url::parse("sftp://m[e@host/"));
}

TEST(UrlTest, UrlsWithoutAuthorityHaveNoHost) {
  const auto mail = Url::parse("mailto:someone@example.com");
  ASSERT_TRUE(mail);
  EXPECT_EQ(mail->scheme, "mailto");
  EXPECT_FALSE(mail->host);
  EXPECT_FALSE(mail->hasHost());
  EXPECT_EQ(mail->path, "someone@example.com");

  const auto urn = Url::parse("urn:");
  ASSERT_TRUE(urn);
  EXPECT_EQ(urn->path, "");

  const auto file = Url::parse("file:///tmp");
  ASSERT_TRUE(file);
  EXPECT_TRUE(file->host);
  EXPECT_FALSE(file->hasHost());
}

TEST(UrlTest, RejectsWhatTheGenericSyntaxDoesNotAllow) {
  for (const char* text : {
           "",                      // nothing
           "syd1",                  // a bare word has no scheme
           "relay.example.com/x",   // nor has a relative reference
           "//relay.example.com/",  // nor a network-path reference
           ":80",                   // empty scheme
           "1http://h/",            // scheme must start with a letter
           "ht_tp://h/",            // nor hold an underscore
           "http://h/a b",          // space in the path
           "http://h/a%",           // cut percent triplet
           "http://h/a%4",          // cut percent triplet
           "http://h/?a b",         // space in the query
           "http://h/#a#b",         // "#" inside the fragment
           "http://h/\x01",         // control byte
           "http://h/\\",           // backslash
           "http://h/\xC3\xA9",     // raw non-ASCII byte
           "C:\\Windows\\path",     // drive letter, not a scheme
       }) {
    EXPECT_FALSE(Url::parse(text)) << text;
  }
}

TEST(UrlTest, EqualWhenAllComponentsAre) {
  EXPECT_EQ(Url::parse("HTTP://Host:1/p?q#f"), Url::parse("http://host:1/p?q#f"));
  EXPECT_NE(Url::parse("http://host/?"), Url::parse("http://host/"));
}

}  // namespace
}  // namespace qel::platform
