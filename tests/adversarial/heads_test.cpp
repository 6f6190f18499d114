// Attacks on what a request head may cost: many small fields, under the size limit.

#include "pelko_fixture.h"

namespace {

using namespace adversarial;

// `count` fields of `value`, as a client would send them, after the fields a request needs.
std::string Head(std::string_view start, int count, const std::string& value) {
  std::string head(start);
  for (int i = 0; i < count; ++i) head += "a:" + value + "\r\n";
  return head + "\r\n";
}

// However small the fields, a head with too many of them is refused with 431, and the
// server serves on; a head within the cap is served as before.
TEST(HeadsAttackTest, TooManyFieldsAreRefusedWith431) {
  Pelko pelko;
  const std::string start = "GET /api/status HTTP/1.1\r\nHost: localhost\r\n";
  struct Case {
    int fields;
    std::string value;
    std::string status;
  };
  for (const Case& c : {Case{250000, "", "431"}, Case{20000, "x", "431"}, Case{150, "", "431"},
                        Case{90, std::string(100, 'v'), "200"}}) {
    SCOPED_TRACE(c.fields);
    RawConn conn(pelko.port);
    (void)conn.Send(Head(start, c.fields, c.value));  // it may close before reading it all
    EXPECT_TRUE(conn.ReadUntil("\r\n"));
    EXPECT_THAT(conn.buffer(), StartsWith("HTTP/1.1 " + c.status));
    EXPECT_TRUE(pelko.Serves());
  }
}

}  // namespace
