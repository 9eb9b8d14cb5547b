/*
 * Tests both directions of the JSON codec against exact texts. Encoding tests compare whole
 * outputs or substrings, and so pin member order, escapes and time forms. Most decoding tests are
 * tables of bodies: each row is decoded into a target that already holds non-default values, so a
 * pass shows that success replaces the record as a whole and failure leaves it untouched. The last
 * tests hit the nesting, element-count and error-length bounds with bodies built at run time.
 */
#include "model/json_codec.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace taviro::model {
namespace {

// The encoder writes these texts back unchanged, so the expected outputs below contain them
// literally.
constexpr char kSubject[] = "0d3b2a64-7f5e-4c1a-9a47-2f6e0c9b8d11";
constexpr char kCheck[] = "9c0e6f3a-1b2d-4e5f-8a7b-6c5d4e3f2a1b";
constexpr char kResultId[] = "14877d24-eaa4-bd15-2f9c-4107d35e88a0";
constexpr int64_t kNov16 = 1479288600;  // 2016-11-16 09:30:00 UTC

// Uses EXPECT rather than ASSERT because gtest's ASSERT macros need a void function; on a bad text
// it records a failure and returns a default Uuid, so the test goes on.
Uuid U(std::string_view text) {
  Uuid id;
  EXPECT_TRUE(ParseUuid(text, &id).ok()) << text;
  return id;
}

// `offset` is in seconds east of UTC; the encoder prints local wall time with that offset, so
// kNov16 with 3600 comes out as 10:30:00+01:00.
Time At(int64_t seconds, int32_t nanos, int32_t offset, std::string zone) {
  Time t;
  t.unix_seconds = seconds;
  t.nanos = nanos;
  t.utc_offset = offset;
  t.zone = std::move(zone);
  return t;
}

// A result with every member set, so no encoded member can pass by being a default.
CheckResult SampleResult() {
  CheckResult r;
  r.subject_check.subject_id = U(kSubject);
  r.subject_check.check_id = U(kCheck);
  r.id = U(kResultId);
  r.time = At(kNov16, 123456700, 3600, "CET");
  r.status = CheckStatus::kWarning;
  return r;
}

// ----- Encoding -----

TEST(EncodeJsonTest, ResultMembersInFieldOrder) {
  std::string text;
  ASSERT_TRUE(EncodeJson(SampleResult(), &text).ok());
  // CheckStatus::kWarning goes out as 2, and nanos 123456700 as .1234567, with the trailing zero
  // dropped.
  EXPECT_EQ(text,
            "{\"SubjectID\":\"0d3b2a64-7f5e-4c1a-9a47-2f6e0c9b8d11\","
            "\"CheckID\":\"9c0e6f3a-1b2d-4e5f-8a7b-6c5d4e3f2a1b\","
            "\"ID\":\"14877d24-eaa4-bd15-2f9c-4107d35e88a0\","
            "\"Time\":\"2016-11-16T10:30:00.1234567+01:00\",\"Status\":2}");
}

TEST(EncodeJsonTest, TimeForms) {
  struct Row {
    Time t;
    const char* want;
  };
  // Nanos 100 gives seven fractional digits, .0000001; zero nanos gives no fraction; offset 0
  // gives Z, and a default Time prints as year 1.
  const Row rows[] = {
      {At(kNov16, 0, 3600, "CET"), "\"Time\":\"2016-11-16T10:30:00+01:00\""},
      {At(kNov16, 0, 0, "UTC"), "\"Time\":\"2016-11-16T09:30:00Z\""},
      {Time(), "\"Time\":\"0001-01-01T00:00:00Z\""},
      {At(kNov16, 100, -3600, "-0100"), "\"Time\":\"2016-11-16T08:30:00.0000001-01:00\""},
  };
  for (const Row& row : rows) {
    // Only the Time member varies between rows, so a substring match is enough.
    SCOPED_TRACE(row.want);
    CheckResult r = SampleResult();
    r.time = row.t;
    std::string text;
    ASSERT_TRUE(EncodeJson(r, &text).ok());
    EXPECT_NE(text.find(row.want), std::string::npos) << text;
  }
}

TEST(EncodeJsonTest, YearOutOfRangeFailsAndLeavesOutputAlone) {
  CheckResult r = SampleResult();
  r.time = At(253402300800, 0, 0, "UTC");  // 10000-01-01
  // Encode writes into its own buffer and moves it out only on success, so the caller's text
  // survives a failure.
  std::string text = "unchanged";
  util::Status s = EncodeJson(r, &text);
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(s.message(), "time: year outside of range [0,9999]");
  EXPECT_EQ(text, "unchanged");

  AgentConfig config;
  // The bad time sits in the second check, after a first check that encodes fine; the partial text
  // stays in the local buffer and the output is still unchanged.
  config.checks.resize(2);
  config.checks[1].modified = r.time;
  EXPECT_FALSE(EncodeJson(config, &text).ok());
  EXPECT_EQ(text, "unchanged");
}

TEST(EncodeJsonTest, CheckAndConfig) {
  Check check;
  check.id = U(kCheck);
  check.name = "ssh";
  check.type = CheckType::kPort;
  // Keys are sorted by byte value, so "B" comes before "a", which comes before "port".
  check.parameters = {{"port", "22"}, {"B", "x"}, {"a", "y"}};
  check.interval = 60;
  check.tags = {"t1", "t2"};
  std::string text;
  ASSERT_TRUE(EncodeJson(check, &text).ok());
  // Parameters in byte order of their keys; empty lists as [].
  const std::string check_json =
      "{\"ID\":\"9c0e6f3a-1b2d-4e5f-8a7b-6c5d4e3f2a1b\",\"Name\":\"ssh\",\"Type\":3,"
      "\"Parameters\":{\"B\":\"x\",\"a\":\"y\",\"port\":\"22\"},\"Interval\":60,"
      "\"Roles\":[],\"Tags\":[\"t1\",\"t2\"],\"Modified\":\"0001-01-01T00:00:00Z\"}";
  // Type kPort goes out as 3; the empty Roles list as [] and the default Modified as year 1.
  EXPECT_EQ(text, check_json);

  AgentConfig config;
  config.id = U(kSubject);
  config.name = "host1";
  config.coordinators = {"c1:13100"};
  config.checks = {check};
  config.modified = At(kNov16, 0, 0, "UTC");
  ASSERT_TRUE(EncodeJson(config, &text).ok());
  // The nested check is byte for byte the same as the check encoded alone, and Delivery is left
  // out because it is at its default.
  EXPECT_EQ(text,
            "{\"ID\":\"0d3b2a64-7f5e-4c1a-9a47-2f6e0c9b8d11\",\"Name\":\"host1\","
            "\"Coordinators\":[\"c1:13100\"],\"Checks\":[" +
                check_json + "],\"Modified\":\"2016-11-16T09:30:00Z\"}");

  AgentConfig empty;
  ASSERT_TRUE(EncodeJson(empty, &text).ok());
  // Even an all-default config writes every member that is not an extension: the zero UUID, an
  // empty name, empty lists.
  EXPECT_EQ(text,
            "{\"ID\":\"00000000-0000-0000-0000-000000000000\",\"Name\":\"\","
            "\"Coordinators\":[],\"Checks\":[],\"Modified\":\"0001-01-01T00:00:00Z\"}");
}

TEST(EncodeJsonTest, StringEscapes) {
  struct Row {
    std::string in;
    std::string want;
  };
  // The literal containing the byte 0xFF is split in two because a hex escape would otherwise take
  // the 'b' as a further hex digit; the NUL row passes its length, 5, because a C string would
  // stop at the NUL. 0x7f passes through raw, since only bytes below 0x20 are escaped.
  const Row rows[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\r\t\b\f", "\"\\n\\r\\t\\b\\f\""},
      {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
      {std::string("nul\0x", 5), "\"nul\\u0000x\""},
      {"\xC2\xB5 \xE2\x82\xAC \xF0\x9F\x98\x80", "\"\xC2\xB5 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      // Bytes that are not UTF-8 become U+FFFD, one per byte.
      {"a\xFF"
       "b",
       "\"a\\ufffdb\""},
      {"\xC0\xAF", "\"\\ufffd\\ufffd\""},             // overlong
      {"\xED\xA0\x80", "\"\\ufffd\\ufffd\\ufffd\""},  // surrogate
      {"\xE2\x82", "\"\\ufffd\\ufffd\""},             // cut short
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.want);
    Check check;
    check.name = row.in;
    std::string text;
    ASSERT_TRUE(EncodeJson(check, &text).ok());
    // The trailing comma in the search anchors the match to the end of the Name value.
    EXPECT_NE(text.find("\"Name\":" + row.want + ","), std::string::npos) << text;
    // Whatever went in, what comes out decodes again.
    Check back;
    util::Status s = DecodeJson(text, &back);
    EXPECT_TRUE(s.ok()) << s.message();
  }
}

TEST(EncodeJsonTest, RoundTrips) {
  CheckResult r = SampleResult();
  // The wire form carries only the offset, so the round trip uses offset 0 with zone "UTC", the
  // zone that a Z time decodes to (see ResultMembers).
  r.time = At(kNov16, 123456700, 0, "UTC");
  std::string text;
  ASSERT_TRUE(EncodeJson(r, &text).ok());
  CheckResult back;
  ASSERT_TRUE(DecodeJson(text, &back).ok());
  EXPECT_EQ(back, r);

  AgentConfig config;
  config.id = U(kSubject);
  config.name = "h\u00e9st \"q\"";
  config.coordinators = {"a:1", "b"};
  Check check;
  check.id = U(kCheck);
  check.name = "disk";
  check.type = CheckType::kDisk;
  check.parameters = {{"filesystem", "/"}, {"critical", "90"}, {"warning", "80"}};
  check.interval = 300;
  check.roles = {"default"};
  check.modified = At(kNov16, 5, 0, "UTC");
  // An all-default Check in the list covers the zero UUID and year-1 time on the way back in.
  config.checks = {check, Check()};
  config.modified = At(kNov16, 0, 0, "UTC");
  ASSERT_TRUE(EncodeJson(config, &text).ok());
  AgentConfig config_back;
  ASSERT_TRUE(DecodeJson(text, &config_back).ok());
  EXPECT_EQ(config_back, config);
}

// ----- Decoding -----

Check FullCheck() {
  // Matches the first accepted body in CheckAcceptedBodies; decoding tests also use it as a
  // non-default starting target.
  Check c;
  c.id = U(kCheck);
  c.name = "ssh";
  c.type = CheckType::kPort;
  c.parameters = {{"port", "22"}};
  c.interval = 60;
  c.roles = {"web"};
  c.modified = At(kNov16, 0, 0, "UTC");
  return c;
}

// `want` builds the expected record from a default Check while `got` starts from FullCheck, so
// every field the body does not name must come back as its default.
TEST(DecodeJsonTest, CheckAcceptedBodies) {
  struct Row {
    std::string body;
    std::function<void(Check*)> want;  // applied to a fresh Check
  };
  const std::string id = std::string("\"") + kCheck + "\"";
  const std::string other = "\"6ba7b810-9dad-11d1-80b4-00c04fd430c8\"";
  // Lists are cleared when their array opens, so a second Roles replaces the first; maps are not
  // cleared, so a later Parameters object adds to or overwrites entries of an earlier one. A null
  // list element or parameter value gets a fresh empty string, since the slot is created before
  // the null is stored. -0 arrives as an integer and stores 0.
  const Row rows[] = {
      {"{\"ID\":" + id +
           ",\"Name\":\"ssh\",\"Type\":3,\"Parameters\":{\"port\":\"22\"},\"Interval\":60,"
           "\"Roles\":[\"web\"],\"Tags\":[],\"Modified\":\"2016-11-16T09:30:00Z\"}",
       [](Check* c) { *c = FullCheck(); }},
      // Member names: exact, else case-insensitive.
      {"{\"ID\":" + id + "}", [&](Check* c) { c->id = U(kCheck); }},
      {"{\"Id\":" + id + "}", [&](Check* c) { c->id = U(kCheck); }},
      {"{\"id\":" + id + "}", [&](Check* c) { c->id = U(kCheck); }},
      {"{\"interval\":60,\"NAME\":\"n\",\"tYpE\":7}",
       [](Check* c) {
         c->interval = 60;
         c->name = "n";
         c->type = CheckType::kDisk;
       }},
      // Unicode folding: LATIN SMALL LETTER LONG S and KELVIN SIGN.
      {"{\"tag\u017f\":[\"x\"],\"\u212Aeep\":1}", [](Check* c) { c->tags = {"x"}; }},
      // Unknown members are skipped, whatever they hold.
      {"{\"Identifier\":" + other + ",\"Name\":\"n\"}", [](Check* c) { c->name = "n"; }},
      {"{\"x\":{\"a\":[1,{\"b\":null},\"s\",true]},\"SubjectCheckID\":5,\"Name\":\"n\"}",
       [](Check* c) { c->name = "n"; }},
      // A later member for the same field wins, in document order.
      {"{\"ID\":" + id + ",\"id\":" + other + "}",
       [&](Check* c) { c->id = U("6ba7b810-9dad-11d1-80b4-00c04fd430c8"); }},
      {"{\"id\":" + id + ",\"ID\":" + other + "}",
       [&](Check* c) { c->id = U("6ba7b810-9dad-11d1-80b4-00c04fd430c8"); }},
      {"{\"Roles\":[\"a\"],\"roles\":[\"b\",\"c\"]}",
       [](Check* c) {
         c->roles = {"b", "c"};
       }},
      {"{\"Parameters\":{\"a\":\"1\",\"a\":\"2\",\"B\":\"3\"}}",
       [](Check* c) {
         c->parameters = {{"a", "2"}, {"B", "3"}};
       }},
      // Keys of Parameters are case-sensitive.
      {"{\"Parameters\":{\"Port\":\"1\",\"port\":\"2\"}}",
       [](Check* c) {
         c->parameters = {{"Port", "1"}, {"port", "2"}};
       }},
      // null empties lists and the map and leaves texts and numbers as they are.
      {"{\"Roles\":[\"a\"],\"Roles\":null,\"Parameters\":{\"a\":\"1\"},\"Parameters\":null}",
       [](Check*) {}},
      {"{\"Name\":\"n\",\"Interval\":5,\"Type\":2,\"Name\":null,\"Interval\":null,\"Type\":null}",
       [](Check* c) {
         c->name = "n";
         c->interval = 5;
         c->type = CheckType::kHttp;
       }},
      {"{\"Roles\":[\"a\",null,\"b\"]}",
       [](Check* c) {
         c->roles = {"a", "", "b"};
       }},
      {"{\"Parameters\":{\"a\":null}}",
       [](Check* c) {
         c->parameters = {{"a", ""}};
       }},
      // Integers at the ends of the 32-bit range; any number of Type is kept.
      {"{\"Interval\":2147483647,\"Type\":-2147483648}",
       [](Check* c) {
         c->interval = 2147483647;
         c->type = static_cast<CheckType>(-2147483648LL);
       }},
      {"{\"Interval\":-0,\"Type\":-1}", [](Check* c) { c->type = static_cast<CheckType>(-1); }},
      {" \n{ } \t", [](Check*) {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.body);
    Check want;
    row.want(&want);
    // Starting from a full record shows that fields the body omits end up at their defaults, not
    // kept from before.
    Check got = FullCheck();  // replaced as a whole on success
    util::Status s = DecodeJson(row.body, &got);
    ASSERT_TRUE(s.ok()) << s.message();
    EXPECT_EQ(got, want);
  }
}

TEST(DecodeJsonTest, CheckRefusedBodiesLeaveTheTargetAlone) {
  struct Row {
    std::string body;
    std::string error;  // the whole text, or a part of it when `part` is set
    bool part = false;
  };
  // A float literal reaches the codec with its source text, which is why the message says 60.0 and
  // 6e1 rather than 60. 2147483648 is one above the int32 maximum; 18446744073709551616 does not
  // fit in uint64, so the parser passes it on as a float with its literal text. UUID and time have
  // no null form, so null is refused for ID and Modified. For Parameters and Roles the message
  // names the element type, string, because the refused value fills one entry.
  const Row rows[] = {
      {"{\"Interval\":60.0}",
       "json: cannot unmarshal number 60.0 into field Check.Interval of type int32"},
      {"{\"Interval\":6e1}",
       "json: cannot unmarshal number 6e1 into field Check.Interval of type int32"},
      {"{\"Interval\":\"60\"}",
       "json: cannot unmarshal string into field Check.Interval of type int32"},
      {"{\"Interval\":2147483648}",
       "json: cannot unmarshal number 2147483648 into field Check.Interval of type int32"},
      {"{\"Interval\":-2147483649}",
       "json: cannot unmarshal number -2147483649 into field Check.Interval of type int32"},
      {"{\"Interval\":18446744073709551616}",
       "json: cannot unmarshal number 18446744073709551616 into field Check.Interval of type "
       "int32"},
      {"{\"Type\":true}",
       "json: cannot unmarshal bool true into field Check.Type of type CheckType"},
      {"{\"Type\":3.0}",
       "json: cannot unmarshal number 3.0 into field Check.Type of type CheckType"},
      {"{\"Parameters\":{\"port\":22}}",
       "json: cannot unmarshal number 22 into field Check.Parameters of type string"},
      {"{\"Parameters\":[]}",
       "json: cannot unmarshal array into field Check.Parameters of type map[string]string"},
      {"{\"Roles\":\"web\"}",
       "json: cannot unmarshal string into field Check.Roles of type []string"},
      {"{\"Roles\":[1]}", "json: cannot unmarshal number 1 into field Check.Roles of type string"},
      {"{\"Name\":[]}", "json: cannot unmarshal array into field Check.Name of type string"},
      {"{\"Name\":5}", "json: cannot unmarshal number 5 into field Check.Name of type string"},
      {"{\"ID\":null}", "json: cannot unmarshal null into field Check.ID of type UUID"},
      {"{\"ID\":5}", "json: cannot unmarshal number 5 into field Check.ID of type UUID"},
      {"{\"ID\":\"xyz\"}", "uuid: UUID string too short: xyz"},
      {"{\"id\":\"6ba7b810-9dad-11d1-80b4-00c04fd430c8}\"}",
       "uuid: UUID string too long: 6ba7b810-9dad-11d1-80b4-00c04fd430c8}"},
      {"{\"Modified\":null}", "json: cannot unmarshal null into field Check.Modified of type time"},
      {"{\"Modified\":\"2016-11-16 09:30:00Z\"}",
       "parsing time \"2016-11-16 09:30:00Z\" as \"2006-01-02T15:04:05Z07:00\": cannot parse "
       "\" 09:30:00Z\" as \"T\""},
      {"[]", "json: cannot unmarshal array into value of type Check"},
      {"\"x\"", "json: cannot unmarshal string into value of type Check"},
      // Syntax: refused with the parser's text, before any field is looked at.
      {"", "parse error", true},
      {"   ", "parse error", true},
      {"{\"Name\":\"x\"", "parse error", true},
      {"{\"Name\":\"x\"} {}", "parse error", true},
      {"{\"Name\":\"x\",}", "parse error", true},
      {"nul", "parse error", true},
      {"{'Name':'x'}", "parse error", true},
      // A syntax error later in the body wins over a type error before it.
      {"{\"Interval\":\"60\",\"Name\":}", "parse error", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.body);
    Check got = FullCheck();
    util::Status s = DecodeJson(row.body, &got);
    ASSERT_FALSE(s.ok());
    // The syntax rows match only "parse error", a part of the parser's message.
    if (row.part) {
      EXPECT_NE(s.message().find(row.error), std::string::npos) << s.message();
    } else {
      EXPECT_EQ(s.message(), row.error);
    }
    // Every refusal, whether of a value or of syntax, leaves the target exactly as it was.
    EXPECT_EQ(got, FullCheck());
  }
}

TEST(DecodeJsonTest, NullBodyLeavesTheTargetAlone) {
  // A null root is taken without filling anything, so the decoder keeps its fresh record and never
  // moves it into the target.
  for (const char* body : {"null", "  null\n", "\tnull "}) {
    SCOPED_TRACE(body);
    Check check = FullCheck();
    ASSERT_TRUE(DecodeJson(body, &check).ok());
    EXPECT_EQ(check, FullCheck());
    AgentConfig config;
    config.name = "keep";
    ASSERT_TRUE(DecodeJson(body, &config).ok());
    EXPECT_EQ(config.name, "keep");
  }
}

TEST(DecodeJsonTest, ConfigChecksList) {
  struct Row {
    std::string body;
    size_t checks;
  };
  const Row rows[] = {
      {"{\"Checks\":null}", 0},
      {"{\"Checks\":[]}", 0},
      {"{\"checks\":[{},null,{\"name\":\"c\"}]}", 3},
      {"{\"Checks\":[{\"Name\":\"a\"}],\"Checks\":[{\"Name\":\"b\"},{\"Name\":\"c\"}]}", 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.body);
    AgentConfig config;
    // Five checks at the start show that null, [] and a new list each replace what was there; the
    // last row also shows that a second Checks member replaces the first.
    config.checks.resize(5);
    util::Status s = DecodeJson(row.body, &config);
    ASSERT_TRUE(s.ok()) << s.message();
    EXPECT_EQ(config.checks.size(), row.checks);
  }

  AgentConfig config;
  ASSERT_TRUE(
      DecodeJson("{\"checks\":[{\"Name\":\"a\",\"Interval\":5},null,{\"name\":\"c\"}]}", &config)
          .ok());
  ASSERT_EQ(config.checks.size(), 3u);
  EXPECT_EQ(config.checks[0].name, "a");
  EXPECT_EQ(config.checks[0].interval, 5);
  // A null element takes a record slot without storing anything, so it stays a default Check; each
  // element starts fresh, so checks[2].interval is 0.
  EXPECT_EQ(config.checks[1], Check());
  EXPECT_EQ(config.checks[2].name, "c");
  EXPECT_EQ(config.checks[2].interval, 0);

  // Errors name the innermost place: an object where []Check is wanted, a string where one Check
  // element is wanted, and a float inside a check names Check.Interval.
  util::Status s = DecodeJson("{\"Checks\":{}}", &config);
  EXPECT_EQ(s.message(),
            "json: cannot unmarshal object into field AgentConfig.Checks of type []Check");
  s = DecodeJson("{\"Checks\":[\"x\"]}", &config);
  EXPECT_EQ(s.message(),
            "json: cannot unmarshal string into field AgentConfig.Checks of type Check");
  s = DecodeJson("{\"Checks\":[{\"Interval\":1.5}]}", &config);
  EXPECT_EQ(s.message(),
            "json: cannot unmarshal number 1.5 into field Check.Interval of type int32");
}

TEST(DecodeJsonTest, FullConfig) {
  // "Tags":null leaves Tags empty, as FullCheck has it, and "Extra" is an unknown member whose
  // nested arrays are skipped.
  const std::string body = std::string("{\"ID\":\"") + kSubject +
                           "\",\"Name\":\"host1\",\"Coordinators\":[\"c1:13100\",\"c2\"],"
                           "\"Checks\":[{\"ID\":\"" +
                           kCheck +
                           "\",\"Name\":\"ssh\",\"Type\":3,\"Parameters\":{\"port\":\"22\"},"
                           "\"Interval\":60,\"Roles\":[\"web\"],\"Tags\":null,"
                           "\"Modified\":\"2016-11-16T09:30:00Z\"}],"
                           "\"Modified\":\"2016-11-16T10:30:00+01:00\",\"Extra\":[[[]]]}";
  AgentConfig config;
  util::Status s = DecodeJson(body, &config);
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(config.id, U(kSubject));
  EXPECT_EQ(config.name, "host1");
  EXPECT_EQ(config.coordinators, (std::vector<std::string>{"c1:13100", "c2"}));
  ASSERT_EQ(config.checks.size(), 1u);
  EXPECT_EQ(config.checks[0], FullCheck());
  // 10:30:00+01:00 is the same instant as 09:30:00Z, so unix_seconds equals kNov16 while the
  // offset keeps 3600.
  EXPECT_EQ(config.modified.unix_seconds, kNov16);
  EXPECT_EQ(config.modified.utc_offset, 3600);
}

TEST(DecodeJsonTest, ResultMembers) {
  CheckResult r;
  // Member names differ in case from the layout's; "SubjectCheckID" is not a member of the layout,
  // so its object is skipped.
  const std::string body = std::string("{\"subjectid\":\"") + kSubject + "\",\"CHECKID\":\"" +
                           kCheck + "\",\"SubjectCheckID\":{},\"id\":\"" + kResultId +
                           "\",\"time\":\"2016-11-16T09:30:00.5Z\",\"status\":-1}";
  util::Status s = DecodeJson(body, &r);
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(r.subject_check.subject_id, U(kSubject));
  EXPECT_EQ(r.subject_check.check_id, U(kCheck));
  EXPECT_EQ(r.id, U(kResultId));
  // .5 seconds becomes 500000000 nanos; status -1 is kept as it is and compares equal to kFailed.
  EXPECT_EQ(r.time, At(kNov16, 500000000, 0, "UTC"));
  EXPECT_EQ(r.status, CheckStatus::kFailed);

  s = DecodeJson("{\"Status\":\"OK\"}", &r);
  EXPECT_EQ(s.message(),
            "json: cannot unmarshal string into field CheckResult.Status of type CheckStatus");
  s = DecodeJson("{\"Time\":null}", &r);
  EXPECT_FALSE(s.ok());
}

// The Coordinator's grant is an optional member that older agents skip: only a
// well-formed grant grants, and a malformed one costs the grant, never the rest of
// the configuration.
TEST(DecodeJsonTest, DeliveryGrant) {
  struct Row {
    std::string delivery;  // members put before "Name"; empty for none
    bool retry;
  };
  // A refusal inside Delivery resets all of it and skips the rest of it. For
  // {"Retry":[true],"Retry":true}, the top object is at depth 1, Delivery at depth 2 and the inner
  // array at 3, so the skip count is 3 - 2 + 1 = 2; this consumes the ] and the }, and the later
  // "Retry":true is never read. "Retry":null keeps false, because bool takes null and leaves its
  // value as it is.
  const Row rows[] = {
      {"", false},
      {"\"Delivery\":{\"Retry\":true},", true},
      {"\"Delivery\":{\"Retry\":false},", false},
      {"\"delivery\":{\"RETRY\":true},", true},
      {"\"Delivery\":{},", false},
      {"\"Delivery\":null,", false},
      {"\"Delivery\":{\"Retry\":null},", false},
      // Unknown members inside it are skipped.
      {"\"Delivery\":{\"Window\":5,\"Retry\":true,\"x\":{\"y\":[1,{}]}},", true},
      // The later member wins, a malformed one included.
      {"\"Delivery\":{\"Retry\":false},\"Delivery\":{\"Retry\":true},", true},
      {"\"Delivery\":{\"Retry\":true},\"Delivery\":{\"Retry\":1},", false},
      {"\"Delivery\":{\"Retry\":true,\"Retry\":\"true\"},", false},
      // The wrong type, of the member or inside it: no grant.
      {"\"Delivery\":true,", false},
      {"\"Delivery\":\"retry\",", false},
      {"\"Delivery\":[{\"Retry\":true}],", false},
      {"\"Delivery\":{\"Retry\":1},", false},
      {"\"Delivery\":{\"Retry\":\"yes\",\"more\":[[]]},", false},
      {"\"Delivery\":{\"Retry\":[true],\"Retry\":true},", false},
      {"\"Delivery\":{\"Retry\":{\"x\":[1]}},", false},
  };
  for (const Row& row : rows) {
    const std::string body = "{" + row.delivery +
                             "\"Name\":\"n\",\"Checks\":[{\"Interval\":5}],"
                             "\"Modified\":\"2016-11-16T09:30:00Z\"}";
    SCOPED_TRACE(body);
    AgentConfig config;
    // Starting from the opposite value shows that the decode, not the starting state, set retry.
    config.delivery.retry = !row.retry;  // replaced as a whole on success
    util::Status s = DecodeJson(body, &config);
    ASSERT_TRUE(s.ok()) << s.message();
    EXPECT_EQ(config.delivery.retry, row.retry);
    // The rest of the configuration decodes as it would without the member.
    EXPECT_EQ(config.name, "n");
    ASSERT_EQ(config.checks.size(), 1u);
    EXPECT_EQ(config.checks[0].interval, 5);
    EXPECT_EQ(config.modified.unix_seconds, kNov16);
  }

  // Syntax is checked inside it as anywhere else, and the rest is still checked.
  AgentConfig config;
  // The extension gets no leniency for syntax: a bad literal inside it fails the whole body.
  EXPECT_FALSE(DecodeJson("{\"Delivery\":{\"Retry\":tru}}", &config).ok());
  // A valid grant does not survive a later value error: the target keeps its default, false.
  EXPECT_EQ(DecodeJson("{\"Delivery\":{\"Retry\":true},\"Name\":5}", &config).message(),
            "json: cannot unmarshal number 5 into field AgentConfig.Name of type string");
  EXPECT_FALSE(config.delivery.retry);
}

// Delivery is the last member and is written only when it differs from its default, so retry false
// leaves it out entirely.
TEST(EncodeJsonTest, DeliveryGrantIsWrittenOnlyWhenGiven) {
  AgentConfig config;
  config.delivery.retry = true;
  std::string text;
  ASSERT_TRUE(EncodeJson(config, &text).ok());
  EXPECT_EQ(text,
            "{\"ID\":\"00000000-0000-0000-0000-000000000000\",\"Name\":\"\","
            "\"Coordinators\":[],\"Checks\":[],\"Modified\":\"0001-01-01T00:00:00Z\","
            "\"Delivery\":{\"Retry\":true}}");
  AgentConfig back;
  ASSERT_TRUE(DecodeJson(text, &back).ok());
  EXPECT_EQ(back, config);

  config.delivery.retry = false;
  ASSERT_TRUE(EncodeJson(config, &text).ok());
  EXPECT_EQ(text.find("Delivery"), std::string::npos) << text;
}

TEST(DecodeJsonTest, DeepNestingIsRefusedWithoutCrashing) {
  // Ten times the decoder's limit of 10000 levels. Depth is counted even inside a skipped unknown
  // member, so the first row fails although it is well formed.
  const int kDeep = 100000;
  const std::string open(kDeep, '['), close(kDeep, ']');
  struct Row {
    std::string body;
  };
  const Row rows[] = {
      {"{\"x\":" + open + close + "}"},  // deep but well formed, in an unknown member
      {"{\"x\":" + open + "}"},          // deep and unbalanced
      {open + close},                    // deep at the top
      {std::string(kDeep, '{')},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.body.size());
    AgentConfig config;
    config.name = "keep";
    util::Status s = DecodeJson(row.body, &config);
    EXPECT_FALSE(s.ok());
    EXPECT_EQ(config.name, "keep");
  }

  // Nesting below the limit inside an unknown member is simply skipped.
  const std::string moderate =
      "{\"x\":" + std::string(500, '[') + std::string(500, ']') + ",\"Name\":\"n\"}";
  AgentConfig config;
  util::Status s = DecodeJson(moderate, &config);
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(config.name, "n");
}

TEST(DecodeJsonTest, ErrorTextsOfHugeValuesAreBounded) {
  // Each message quotes about 1 MiB of input. The cut keeps at most 1024 bytes, stepping back so
  // that no UTF-8 sequence is split, and appends "...", which gives the bound of 1024 + 3.
  const std::string bodies[] = {
      "{\"ID\":\"6ba7b810-9dad-11d1-80b4-" + std::string(1 << 20, 'a') + "\"}",  // far too long
      "{\"Name\":\"" + std::string(1 << 20, 'a') + "\xff\"}",  // a bad byte after a long text
  };
  for (const std::string& body : bodies) {
    Check check;
    util::Status s = DecodeJson(body, &check);
    ASSERT_FALSE(s.ok());
    EXPECT_LE(s.message().size(), 1024u + 3u);
    EXPECT_EQ(s.message().substr(s.message().size() - 3), "...");
  }
}

TEST(DecodeJsonTest, LargeBodies) {
  // A long text in an unknown member and many list elements decode without trouble.
  std::string body = "{\"x\":\"" + std::string(4 << 20, 'a') + "\",\"Roles\":[";
  for (int i = 0; i < 100000; ++i) body += i == 0 ? "\"r\"" : ",\"r\"";
  body += "]}";
  Check check;
  util::Status s = DecodeJson(body, &check);
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(check.roles.size(), 100000u);
}

// A few megabytes of "{}," would otherwise decode into gigabytes of checks: the
// element counts are bounded, just above what any subject runs.
TEST(DecodeJsonTest, ElementCountsAreBounded) {
  // Joins n copies of `item` with commas, as the inside of a JSON array.
  auto repeat = [](std::string_view item, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) (out += i ? "," : "") += item;
    return out;
  };
  struct Row {
    std::string body;
    bool ok;
  };
  // 100000 checks is exactly the limit; the 100001st fails. Null elements count too, because the
  // element slot is created before the null is taken. The last row spreads 600000 + 400001 =
  // 1000001 texts over two lists, since the count covers the whole document.
  const Row rows[] = {
      {"{\"Checks\":[" + repeat("{}", 100000) + "]}", true},
      {"{\"Checks\":[" + repeat("{}", 100001) + "]}", false},
      {"{\"Checks\":[" + repeat("null", 100001) + "]}", false},
      {"{\"Coordinators\":[" + repeat("\"\"", 1000001) + "]}", false},
      {"{\"Checks\":[{\"Roles\":[" + repeat("null", 600000) + "]},{\"Tags\":[" +
           repeat("\"t\"", 400001) + "]}]}",
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.body.substr(0, 40));
    AgentConfig config;
    config.name = "keep";
    util::Status s = DecodeJson(row.body, &config);
    EXPECT_EQ(s.ok(), row.ok) << s.message();
    if (!row.ok) {
      // A count refusal stops the parse and leaves the target untouched, like any other failure.
      EXPECT_EQ(config.name, "keep");
      EXPECT_NE(s.message().find("json: more than"), std::string::npos) << s.message();
    }
  }
}

}  // namespace
}  // namespace taviro::model
