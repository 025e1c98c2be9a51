/*
 * Feeds small JSON texts to the readers and compares the values stored or the exact error wording
 * and position. Text goes through JsonCursor, either straight into record targets with read_record
 * or into an ordered_json with parse_json and parse_standard_json, and json_text writes such
 * values back out. Fields bind to variables of the caller, so a successful read shows in those
 * variables, and tests that reuse one reset it before the next read. A cursor moves forward as it
 * is read, so comparing two ways of reading the same text takes two cursors.
 */
#include "util/json_reader.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "util/utf8.hpp"

using namespace velto::util;
using nlohmann::ordered_json;

namespace json_reader_test {

// A small record in the shape most readers have: one required text, an optional
// text, an integer and a flag.
struct Config {
  std::string name;
  std::optional<std::string> owner;
  // Starting at 7 rather than 0 lets a test tell a count that was never written from one that was
  // read as zero.
  std::int64_t count = 7;
  bool enabled = false;
};

// Reads one Config, with its four fields bound to the local c. Their order in the list is also
// their order in the array form: name, owner, count, enabled. Only name is required; the others
// keep what c started with when the text leaves them out. On failure the error alone is returned,
// so a half-filled c never reaches the caller.
std::expected<Config, JsonError> read_config(std::string_view text, JsonArrayForm form = JsonArrayForm::UpToAll) {
  Config c;
  auto r = read_record(
      text, {"struct Config", form},
      {required(field("name", c.name)), field("owner", c.owner), field("count", c.count), field("enabled", c.enabled)});
  if (!r) return std::unexpected(r.error());
  return c;
}

// Depth 3 gives [[[]]], so depth is the number of containers open at the innermost point. Depth 0
// gives an empty text, which is not JSON.
std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonReader, RecordErrorsNameTheMemberAndThePosition) {
  struct Case {
    std::string text;
    std::string message;
  };
  // A column is the 1-based place of the last byte taken when the error was found. In the first
  // row the second "name" covers columns 13 to 18, so the repeat is reported at 18, its closing
  // quote. A missing field is known only at the closing brace, which is why the third row points
  // at column 2. An empty text has nothing taken yet and reports column 0.
  const Case cases[] = {
      {R"({"name":"a","name":"b"})", "duplicate field `name` at line 1 column 18"},
      {R"({"name":"a","name":"a"})", "duplicate field `name` at line 1 column 18"},
      {"{}", "missing field `name` at line 1 column 2"},
      {"{\n  \"owner\": \"x\"\n}", "missing field `name` at line 3 column 1"},
      {R"({"name":null})", "invalid type for field `name`: null, expected a string at line 1 column 12"},
      {R"({"name":3})", "invalid type for field `name`: integer `3`, expected a string at line 1 column 9"},
      {"{\"name\":\"a\",\n\"count\":2.0}",
       "invalid type for field `count`: floating point `2.0`, expected i64 at line 2 column 11"},
      {R"({"name":"a","count":1e2})",
       "invalid type for field `count`: floating point `1e2`, expected i64 at line 1 column 23"},
      {R"({"name":"a","count":"5"})", "invalid type for field `count`: string \"5\", expected i64 at line 1 column 23"},
      {R"({"name":"a","enabled":1})",
       "invalid type for field `enabled`: integer `1`, expected a boolean at line 1 column 23"},
      {R"({"name":"a","enabled":"true"})",
       "invalid type for field `enabled`: string \"true\", expected a boolean at line 1 column 28"},
      {R"("name")", "invalid type: string \"name\", expected struct Config at line 1 column 6"},
      {"3", "invalid type: integer `3`, expected struct Config at line 1 column 1"},
      {"[]", "invalid length 0, expected struct Config with 4 elements at line 1 column 2"},
      {R"(["a",null,1,true,5])",
       "invalid length 5, expected struct Config with at most 4 elements at line 1 column 19"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\"name\":", "EOF while parsing a value at line 1 column 8"},
      {R"({"name":"a"} x)", "trailing characters at line 1 column 14"},
      {R"({"name":"a"}{})", "trailing characters at line 1 column 13"},
      {"\xEF\xBB\xBF{\"name\":\"a\"}", "expected value at line 1 column 1"},
      {"{'name':1}",
       "syntax error while parsing object key - invalid literal; expected string literal at line 1 column 2"},
  };
  for (const auto& c : cases) {
    auto r = read_config(c.text);
    // This has to be an ASSERT: calling error() on a result that holds a value is undefined, so
    // the loop must not go on to the next line in that case.
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message(), c.message) << c.text;
  }
}

TEST(JsonReader, RecordDefaultsNullsUnknownMembersAndArrayForm) {
  // The unknown member extra appears twice and is skipped both times, nested content included; the
  // duplicate check concerns declared fields. The null leaves owner empty instead of failing,
  // while null for the plain string name is a type error.
  auto a = read_config(R"({"extra":{"deep":[1,{"x":null}]},"owner":null,"name":"n","extra":2})");
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->name, "n");
  EXPECT_FALSE(a->owner.has_value());
  EXPECT_EQ(a->count, 7);  // the target's own value is the default
  EXPECT_FALSE(a->enabled);

  // An empty string is a value: owner must be set and hold "", distinct from the null and the
  // absent case. It also satisfies the required name.
  auto empty_owner = read_config(R"({"name":"","owner":""})");
  ASSERT_TRUE(empty_owner);
  ASSERT_TRUE(empty_owner->owner.has_value());
  EXPECT_EQ(*empty_owner->owner, "");

  // Two elements fill name and owner by position, and count stays at 7 because UpToAll lets the
  // array stop early. White space around the value is accepted.
  auto arr = read_config(" [\"n\", \"o\"] \n");
  ASSERT_TRUE(arr) << arr.error().message();
  EXPECT_EQ(arr->name, "n");
  EXPECT_EQ(arr->owner, "o");
  EXPECT_EQ(arr->count, 7);

  // With Refused the array is a type error like any other, reported at its opening bracket, before
  // an element is looked at.
  auto refused = read_config(R"(["n"])", JsonArrayForm::Refused);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "invalid type: sequence, expected struct Config at line 1 column 1");

  // ExactlyAll wants all four elements, so three are too few even though enabled, the one left
  // off, has a default that UpToAll would have used.
  auto exact = read_config(R"(["n","o",1])", JsonArrayForm::ExactlyAll);
  ASSERT_FALSE(exact);
  EXPECT_EQ(exact.error().reason, "invalid length 3, expected struct Config with 4 elements");
}

TEST(JsonReader, OneElementArrayFormAndAliases) {
  std::string name;
  auto one = [&](std::string_view text) {
    // The same string is bound on each call, so it is emptied first; otherwise a name from an
    // earlier read could pass for a fresh one.
    name.clear();
    return read_record(text, {"struct ProjectConfig", JsonArrayForm::UpToAll}, {required(field("project_name", name))});
  };
  ASSERT_TRUE(one(R"(["billing"])"));
  EXPECT_EQ(name, "billing");
  // The wording depends on the count and the direction: too few elements says "with 1 element",
  // too many says "with at most 1 element", and a single field takes the singular.
  EXPECT_EQ(one("[]").error().reason, "invalid length 0, expected struct ProjectConfig with 1 element");
  EXPECT_EQ(one(R"(["a","b"])").error().reason,
            "invalid length 2, expected struct ProjectConfig with at most 1 element");

  std::string relation;
  // Both spellings lead to one field. Giving each of them once therefore counts as a repeat, and
  // the error uses the field's main name, relation, whichever spelling came second.
  auto spelled = [&](std::string_view text) {
    return read_record(text, {"struct Inner"}, {also_named(field("relation", relation), "Relation")});
  };
  ASSERT_TRUE(spelled(R"({"Relation":"related"})"));
  EXPECT_EQ(relation, "related");
  EXPECT_EQ(spelled(R"({"relation":"a","Relation":"b"})").error().reason, "duplicate field `relation`");
  // Keys match exactly: another case is an unknown member.
  relation.clear();
  // The read succeeds because an unknown member is no error. The string was cleared just before,
  // so finding it still empty shows that nothing was stored.
  ASSERT_TRUE(spelled(R"({"RELATION":"x"})"));
  EXPECT_EQ(relation, "");
}

// The positional form: an element may be left off only where its field has an array
// default, and the length error names the first position left off without one.
TEST(JsonReader, PositionalArrayFormDefaultsOnlyWhereDeclared) {
  struct Case {
    std::string text;
    std::string error;  // empty: read
  };
  // For ["n"] the positions are name 0, owner 1, count 2. Owner may be left off, count may not, so
  // the error says length 2 although one element was given; the 7 that count starts with does not
  // serve as an array default. A fifth element is refused at its first byte, column 17, without
  // being read, whereas UpToAll reads on to the closing bracket to count. In the last row the
  // quote swallows the comma and bracket, so the string ends at column 6 and the array is still
  // open.
  const Case cases[] = {
      {"[]", "invalid length 0, expected struct Config with 4 elements at line 1 column 2"},
      {R"(["n"])", "invalid length 2, expected struct Config with 4 elements at line 1 column 5"},
      {R"(["n",null])", "invalid length 2, expected struct Config with 4 elements at line 1 column 10"},
      {R"(["n",null,3])", ""},
      {R"(["n","o",3,true])", ""},
      {R"(["n","o",3,true,5])", "trailing characters at line 1 column 17"},
      {R"(["n","o",3,true,[1,{"a":2}]])", "trailing characters at line 1 column 17"},
      {R"(["n","o",3,true,])", "trailing comma at line 1 column 17"},
      {R"({"name":"n",})", "trailing comma at line 1 column 13"},
      {"[\"n\",\n  3]", "invalid type: integer `3`, expected a string at line 2 column 3"},
      {R"(["n",null,3,"true"])", "invalid type: string \"true\", expected a boolean at line 1 column 18"},
      {R"(["n,]")", "EOF while parsing a value at line 1 column 6"},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.owner = "kept";
    // Owner and enabled are marked as defaulted in an array, count is not. That one unmarked field
    // between them decides which short arrays are accepted.
    auto r = read_record(c.text, {"struct Config", JsonArrayForm::Positional},
                         {required(field("name", cfg.name)), defaulted_in_array(field("owner", cfg.owner)),
                          field("count", cfg.count), defaulted_in_array(field("enabled", cfg.enabled))});
    // The accepted rows all carry "n" and 3, so one pair of checks serves them. A row with other
    // values would need its own expectations.
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().message();
      EXPECT_EQ(cfg.name, "n");
      EXPECT_EQ(cfg.count, 3);
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().message(), c.error) << c.text;
    }
  }
}

TEST(JsonReader, IntegersStayExact) {
  struct Case {
    std::string written;
    std::optional<std::int64_t> as_i64;
    std::optional<std::uint64_t> as_u64;
  };
  constexpr auto kI64max = std::numeric_limits<std::int64_t>::max();
  constexpr auto kI64min = std::numeric_limits<std::int64_t>::min();
  constexpr auto kU64max = std::numeric_limits<std::uint64_t>::max();
  // The rows step across each border. 9223372036854775808 is one past the signed maximum, so only
  // the unsigned read takes it; 18446744073709551616 is 2^64 and fits neither. A number written
  // with a fraction or an exponent is refused by both reads even when its value is whole, as 5.0
  // and 1e2 are.
  const Case cases[] = {
      {"0", 0, 0u},
      {"-0", 0, 0u},
      {"-3", -3, std::nullopt},
      {"9223372036854775807", kI64max, static_cast<std::uint64_t>(kI64max)},
      {"-9223372036854775808", kI64min, std::nullopt},
      {"9223372036854775808", std::nullopt, 9223372036854775808u},
      {"18446744073709551615", std::nullopt, kU64max},
      {"18446744073709551616", std::nullopt, std::nullopt},
      {"-9223372036854775809", std::nullopt, std::nullopt},
      {"5.0", std::nullopt, std::nullopt},
      {"1e2", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto in = JsonCursor::parse(c.written);
    ASSERT_TRUE(in) << c.written;
    // The copy is taken before the first read, because read_int64 moves the cursor past the number
    // and the unsigned read must start at the same place.
    JsonCursor again = *in;
    auto i = in->read_int64("n");
    EXPECT_EQ(i ? std::optional(*i) : std::nullopt, c.as_i64) << c.written;
    // An integer that does not fit is an invalid value and is quoted digit for digit. Texts with a
    // point or an exponent are left out here because they fail as an invalid type, with another
    // wording.
    if (!i && c.written.find_first_of(".e") == std::string::npos) {
      EXPECT_EQ(i.error().reason, "invalid value for field `n`: integer `" + c.written + "`, expected i64");
    }
    auto u = again.read_uint64();
    EXPECT_EQ(u ? std::optional(*u) : std::nullopt, c.as_u64) << c.written;
  }
  // A value built in memory keeps the kind and the exact number.
  auto v = parse_json(R"([9223372036854775807,18446744073709551615,-1,0.5])");
  ASSERT_TRUE(v);
  EXPECT_TRUE((*v)[0].is_number_integer());
  EXPECT_EQ((*v)[0].get<std::int64_t>(), kI64max);
  // nlohmann's is_number_integer is true for signed and unsigned numbers alike, so the element
  // above the signed range is checked with is_number_unsigned, which tells the two apart.
  EXPECT_TRUE((*v)[1].is_number_unsigned());
  EXPECT_EQ((*v)[1].get<std::uint64_t>(), kU64max);
  EXPECT_EQ(json_text(*v), "[9223372036854775807,18446744073709551615,-1,0.5]");
  // A cursor accepts this number and fails only when it is read as an integer, but building a
  // value needs a 64-bit form at once. The position is the last of the 20 digits: column 1 is the
  // bracket, so they cover 2 to 21.
  auto big = parse_json("[18446744073709551616]");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "integer `18446744073709551616` is out of the 64-bit range at line 1 column 21");
}

TEST(JsonReader, RealsAcceptAnyNumberOnly) {
  std::optional<double> conf;
  auto read = [&](std::string_view text) {
    // Emptied before each read so that a number left by the previous call cannot satisfy the next
    // check.
    conf.reset();
    return read_record(text, {"struct R"}, {field("confidence", conf)});
  };
  // The integer 1 is accepted and widened to 1.0, the reverse of the integer reads, which refuse
  // 5.0. A quoted number stays a string and is refused.
  ASSERT_TRUE(read(R"({"confidence":1})"));
  EXPECT_EQ(conf, 1.0);
  ASSERT_TRUE(read(R"({"confidence":0.85})"));
  EXPECT_EQ(conf, 0.85);
  ASSERT_TRUE(read(R"({"confidence":null})"));
  EXPECT_FALSE(conf.has_value());
  EXPECT_EQ(read(R"({"confidence":"1"})").error().reason,
            "invalid type for field `confidence`: string \"1\", expected f64");
}

TEST(JsonReader, DepthLimitCountsOpenContainers) {
  // The limit is inclusive: 127 open containers pass a limit of 127, and the 128th is one too
  // many.
  EXPECT_TRUE(is_json_document(nested_arrays(127), 127));
  EXPECT_FALSE(is_json_document(nested_arrays(128), 127));
  EXPECT_TRUE(is_json_document(" {} ", 127));
  EXPECT_TRUE(is_json_document("\t[ ]\r\n", 127));
  EXPECT_TRUE(is_json_document(R"({"a":1,"a":2})", 127));  // a repeated key is still JSON
  // The form feed is not JSON white space, and a byte order mark is not skipped, so both make the
  // text invalid ahead of a good {}. The others are empty, cut short or followed by more text.
  for (std::string bad : {"", "{", "{} x", "{}{}", "\xEF\xBB\xBF{}", "\f{}"}) {
    EXPECT_FALSE(is_json_document(bad, 127)) << bad;
  }
  // The error is raised at the bracket that goes over the limit, the 128th, hence column 128; the
  // closing brackets are not reached.
  auto deep = JsonCursor::parse(nested_arrays(128), {.max_depth = 127});
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message(), "recursion limit exceeded at line 1 column 128");
}

TEST(JsonReader, DeepUnknownMembersAreSkippedWithoutRecursion) {
  // At 200000 levels, a skip that called itself once per level could use up the stack. The name
  // after the junk shows that the reader finds its way back out to the record.
  const std::size_t depth = 200000;
  std::string text =
      R"({"junk":)" + std::string(depth, '[') + "{\"a\":1}" + std::string(depth, ']') + R"(,"name":"kept"})";
  auto c = read_config(text);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->name, "kept");
  // Built in memory, the same nesting is refused instead of overflowing later.
  auto v = parse_json(nested_arrays(depth), kUnlimitedJsonDepth);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().reason, "recursion limit exceeded");
  EXPECT_TRUE(parse_json(nested_arrays(kMaxJsonValueDepth)));
}

TEST(JsonReader, TextMustBeValidUtf8) {
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"\"caf\xC3\xA9\"", true},   {"\"\\u00e9\\ud83d\\ude00\"", true},
      {"\"\xFF\"", false},         {"\"\xC0\xAF\"", false},  // overlong
      {"\"\xED\xA0\x80\"", false},                           // encoded surrogate
      {"\"\\ud800\"", false},                                // lone surrogate escape
      {"\"a\xE2\x82\"", false},                              // cut short
      {"\"tab\there\"", false},                              // raw control character
  };
  for (const auto& c : cases) {
    auto in = JsonCursor::parse(c.text);
    EXPECT_EQ(in.has_value(), c.ok) << c.text;
    if (!in) {
      // A message may quote from the text it refuses, and this text can hold broken bytes. The
      // message must still be valid UTF-8 so that it can be shown or sent on.
      EXPECT_TRUE(is_valid_utf8(in.error().message())) << c.text;
    }
  }
  auto s = JsonCursor::parse("\"\\u00e9\\ud83d\\ude00\"")->read_string();
  // The pair d83d, de00 is one code point: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, written as
  // the four bytes F0 9F 98 80. The escape 00e9 becomes C3 A9.
  EXPECT_EQ(*s, "\xC3\xA9\xF0\x9F\x98\x80");
}

TEST(JsonReader, ValuesKeepMemberOrderAndRefuseRepeatedKeys) {
  auto v = parse_json(R"({"z":1,"a":{"y":[true,null,"s"],"b":2.5}})");
  ASSERT_TRUE(v);
  EXPECT_EQ(json_text(*v), R"({"z":1,"a":{"y":[true,null,"s"],"b":2.5}})");
  auto dup = parse_json("{\"a\":{\"k\":1,\n\"k\":2}}");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "duplicate field `k` at line 2 column 3");
  // Equal keys in different objects are no repeat.
  EXPECT_TRUE(parse_json(R"([{"k":1},{"k":2}])"));
}

// What a standard parser takes is taken: the last of two equal keys at the place of the first,
// integers past 64 bits as doubles and numbers past a double as infinite, positions unmoved.
TEST(JsonReader, StandardReadingTakesEveryJsonText) {
  // The second k replaces the number with an object but stays ahead of z, and z changes from an
  // object to 3 in its old place.
  auto v = parse_standard_json(R"({"k":1,"z":{"a":[1]},"k":{"n":2},"z":3})");
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(json_text(*v), R"({"k":{"n":2},"z":3})");
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // A 1 followed by 400 zeros is far past the largest double, about 1.8e308, without a point or an
  // exponent, so overflow has to be caught in plain digits too.
  const std::string digits400 = "1" + std::string(400, '0');
  auto numbers = parse_standard_json("[18446744073709551616,-9223372036854775809,1e400,-1E+999,1e-400," + digits400 +
                                     ",\"1e400\",9223372036854775807]");
  ASSERT_TRUE(numbers) << numbers.error().message();
  EXPECT_EQ((*numbers)[0].get<double>(), 18446744073709551616.0);
  // Doubles near 2^63 are more than one apart, so the last digit is lost and the result is exactly
  // -2^63. 2^64 in the line above is a power of two and is held exactly.
  EXPECT_EQ((*numbers)[1].get<double>(), -9223372036854775808.0);
  EXPECT_EQ((*numbers)[2].get<double>(), kInf);
  EXPECT_EQ((*numbers)[3].get<double>(), -kInf);
  EXPECT_EQ((*numbers)[4].get<double>(), 0.0);
  EXPECT_EQ((*numbers)[5].get<double>(), kInf);
  // The same characters inside quotes are text and must come through untouched, and an integer
  // that fits stays an integer although its neighbours became doubles.
  EXPECT_EQ((*numbers)[6], "1e400");
  EXPECT_TRUE((*numbers)[7].is_number_integer());
  // A cursor reads the overflowing number by its written form, and later errors keep their place.
  auto cursor = JsonCursor::parse("[1e400]", kStandardJsonReading);
  ASSERT_TRUE(cursor);
  ASSERT_TRUE(cursor->enter_array("a sequence"));
  ASSERT_TRUE(cursor->next_element());
  EXPECT_EQ(cursor->read_uint64().error().reason, "invalid type: floating point `1e400`, expected u64");
  auto late = parse_standard_json("[1e400,\n 2e999, x]");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "syntax error while parsing value - invalid literal at line 2 column 9");
  // Without the options the same texts are refused, as every record reader refuses them.
  EXPECT_EQ(JsonCursor::parse("[1e400]").error().message(), "number out of range at line 1 column 7");
  EXPECT_FALSE(is_json_document("1e400"));
  EXPECT_EQ(parse_json(R"({"k":1,"k":2})").error().reason, "duplicate field `k`");
}

// A lone half of a surrogate pair is what a client writes for a text cut inside an emoji; a
// standard parser reads it, so the standard reading takes it as U+FFFD, and only it.
TEST(JsonReader, StandardReadingTakesALoneSurrogateAsReplacement) {
  const std::string kReplacement = "\xEF\xBF\xBD";
  // A half is replaced only where it has no partner. In the third row the first d83d is followed
  // by another high half and stands alone, while the second joins de00. In the fourth, the escape
  // after the high half is a plain A and must survive. Backslashes have to be taken in pairs:
  // after an escaped backslash, the letters ud83d are ordinary text.
  const std::pair<std::string, std::string> cases[] = {
      {R"("deploy notes \ud83d")", "deploy notes " + kReplacement},
      {R"("\ude00 first")", kReplacement + " first"},
      {R"("\ud83d\ud83d\ude00")", kReplacement + "\xF0\x9F\x98\x80"},
      {R"("\uD83D\u0041")", kReplacement + "A"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\\ud83d")", "\\ud83d"},  // an escaped backslash, then plain letters
      {R"("\"\ud83d")", "\"" + kReplacement},
  };
  for (const auto& [text, read] : cases) {
    auto v = parse_standard_json(text);
    ASSERT_TRUE(v) << text << ": " << v.error().message();
    EXPECT_EQ(v->get<std::string>(), read) << text;
  }
  // Everywhere in the text, keys too, with an overflowing number beside it and positions unmoved.
  auto mixed = parse_standard_json(R"({"a\udc00":[1e400,"\ud800"]})");
  ASSERT_TRUE(mixed) << mixed.error().message();
  // JSON has no infinity, so nlohmann writes the overflowed number as null; in memory it is still
  // a double.
  EXPECT_EQ(json_text(*mixed), "{\"a" + kReplacement + "\":[null,\"" + kReplacement + "\"]}");
  auto late = parse_standard_json("[\"\\ud800\",\n x]");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "syntax error while parsing value - invalid literal at line 2 column 2");
  // The strict reading of records still refuses it.
  EXPECT_FALSE(parse_json(R"("\ud83d")"));
}

// The budget counts every value and member name while the text is read, so a text past it is
// refused before a token of it is kept; the error says which limit it passed.
TEST(JsonReader, ValueBudgetIsCountedWhileReading) {
  // The container counts as one value, and each key counts beside its value. {"a":1,"b":{}} is
  // therefore 1 object + 2 keys + 2 values = 5, and an empty array is 1.
  const std::pair<std::string, std::size_t> cases[] = {
      {"[0,0,0]", 4}, {"[[],[]]", 3}, {R"({"a":1,"b":{}})", 5}, {R"("s")", 1}, {"[]", 1},
  };
  for (const auto& [text, values] : cases) {
    EXPECT_TRUE(parse_standard_json(text, kMaxJsonValueDepth, values)) << text;
    // One less than the text needs must fail, which pins the count from both sides. For "s" and []
    // the budget is then 0, and 0 means that no value is allowed, not that there is no limit.
    auto over = parse_standard_json(text, kMaxJsonValueDepth, values - 1);
    ASSERT_FALSE(over) << text;
    EXPECT_EQ(over.error().limit, JsonLimit::Values) << text;
    EXPECT_EQ(over.error().reason, "more than " + std::to_string(values - 1) + " values") << text;
  }
  auto deep = parse_standard_json(nested_arrays(4), 3);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().limit, JsonLimit::Depth);
  // The array and the 1 use the budget of 2 exactly, so what fails here is the syntax. The limit
  // None lets a caller tell malformed text from text that is merely too large.
  EXPECT_EQ(parse_standard_json("[1,]", kMaxJsonValueDepth, 2).error().limit, JsonLimit::None);
}

// The id of a request too costly to build is read on its own, by a pass that keeps nothing.
TEST(JsonReader, TopLevelScalarReadsOneMemberOfTheOutermostObject) {
  // Builds an array of 100000 zeros to stand before the id, so that the id is reached only after a
  // long value has been passed over.
  std::string many = "[0";
  for (int i = 1; i < 100000; ++i) many += ",0";
  many += "]";
  struct Case {
    std::string text;
    ordered_json id;  // null: no scalar under the key
  };
  // The last of two equal keys decides, even when it takes the answer away: id 1 followed by an id
  // holding an object gives no scalar. An id inside params or inside an array is not at the top
  // level and does not count. The final row adds 100000 nested arrays after the id, which must be
  // passed without a depth error.
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","params":)" + many + R"(,"id":"late"})", "late"},
      {R"({"id":7,"params":{"id":8}})", 7},
      {R"({"params":{"id":8}})", nullptr},
      {R"({"id":1,"id":2})", 2},
      {R"({"id":1,"id":{"x":1}})", nullptr},
      {R"({"id":[1]})", nullptr},
      {R"([{"id":1}])", nullptr},
      {R"({"id":"cut \ud83d"})", "cut \xEF\xBF\xBD"},
      {R"({"id":3,"deep":)" + nested_arrays(100000) + "}", 3},
  };
  for (const auto& c : cases) {
    // The result has two layers: the outer one fails for malformed text, the inner one is empty
    // when the key has no scalar. The value_or below turns empty into null, so the table cannot
    // tell an absent id from a null one.
    auto id = top_level_scalar(c.text, "id");
    ASSERT_TRUE(id) << c.text.substr(0, 80) << ": " << id.error().message();
    EXPECT_EQ(id->value_or(nullptr), c.id) << c.text.substr(0, 80);
  }
  // A null under the key is a scalar and is returned as such; had it counted as absent, the
  // fallback 1 would come back. The next check shows that finding the id does not end the pass:
  // the broken params after it still make the read fail.
  EXPECT_EQ(top_level_scalar(R"({"id":null})", "id")->value_or(1), nullptr);
  EXPECT_FALSE(top_level_scalar(R"({"id":1,"params":[}")", "id"));
}

// A streaming read reports a record's own refusal before malformed text that comes later, and
// names malformed text by what it was reading.
TEST(JsonReader, StreamingErrorsComeInReadingOrder) {
  const JsonReadOptions streaming{.streaming_errors = true};
  // Returns the first error met, or an empty string for success. The prefix marks an error raised
  // by parse itself. No row expects it, so with streaming errors even a broken text must yield a
  // cursor and fail later, while it is read.
  auto read = [&](std::string_view text) -> std::string {
    Config c;
    auto in = JsonCursor::parse(text, streaming);
    if (!in) return "parse: " + in.error().message();
    auto r = read_record(*in, {"struct Config", JsonArrayForm::Positional},
                         {required(field("name", c.name)), field("count", c.count)});
    if (!r) return r.error().message();
    // Reading a record from a cursor stops at the end of that record, since the cursor may stand
    // inside a longer text. What follows is checked only by finish, which gives the trailing
    // characters error for the row ending in [].
    auto rest = in->finish();
    return rest ? "" : rest.error().message();
  };
  // In the first row the repeated key ends at column 18, before the array that is cut off, so the
  // repeat is reported; a reader that checked the whole text first would name the cut instead. A
  // broken literal depends on how it breaks: nul followed by a brace is "expected ident" at the
  // brace, tru at the end of the text is an EOF, and @ starts no value at all.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"name":"a","name":[)", "duplicate field `name` at line 1 column 18"},
      {R"({"count":"x","name":)", "invalid type for field `count`: string \"x\", expected i64 at line 1 column 12"},
      {R"({"name":"a","junk":[1,{"deep":)", "EOF while parsing a value at line 1 column 30"},
      {R"({"name":"a"} [])", "trailing characters at line 1 column 14"},
      {R"({"name":"a","count":nul})", "expected ident at line 1 column 24"},
      {R"({"name":"a","count":tru)", "EOF while parsing a value at line 1 column 23"},
      {R"({"name":"a","count":@})", "expected value at line 1 column 21"},
      {R"(["a" 1])", "expected `,` or `]` at line 1 column 7"},
      {R"(["a")", "EOF while parsing a list at line 1 column 4"},
      {R"([)", "EOF while parsing a list at line 1 column 1"},
      {R"({"name":"a")", "EOF while parsing an object at line 1 column 11"},
      {R"({"name" "a"})", "expected `:` at line 1 column 11"},
      {R"({"name":"a" "count":1})", "expected `,` or `}` at line 1 column 19"},
      {R"({"name":"a",)", "EOF while parsing a value at line 1 column 12"},
      {R"({"name":"a)", "EOF while parsing a string at line 1 column 10"},
      {R"({"name":"a","count":1})", ""},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(read(text), message) << text;
}

TEST(JsonReader, CursorOverAValueInMemory) {
  ordered_json v = {{"name", "x"}, {"count", 5.5}, {"list", {"a", "b"}}};
  Config c;
  std::vector<std::string> list;
  JsonCursor in = JsonCursor::over(v);
  // The count of 5.5 does no harm here because this record does not declare it, so it is skipped
  // as unknown. The second read declares it and fails on the same value.
  auto r = read_record(in, {"struct Config"}, {required(field("name", c.name)), field("list", list)});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(list, (std::vector<std::string>{"a", "b"}));
  // The first cursor has already passed over the object, so a second read needs a new one.
  JsonCursor again = JsonCursor::over(v);
  auto bad = read_record(again, {"struct Config"}, {field("count", c.count)});
  ASSERT_FALSE(bad);
  // A value in memory has no lines or columns, so the error carries no position and message()
  // leaves out the "at line" part.
  EXPECT_FALSE(bad.error().position.has_value());
  EXPECT_EQ(bad.error().message(), "invalid type for field `count`: floating point `5.5`, expected i64");
  auto copy = JsonCursor::over(v).read_value();
  ASSERT_TRUE(copy);
  EXPECT_EQ(*copy, v);
  // An infinite value in memory is no integer written out.
  JsonCursor infinite = JsonCursor::over(ordered_json(std::numeric_limits<double>::infinity()));
  EXPECT_EQ(infinite.read_uint64().error().reason, "invalid type: floating point `inf`, expected u64");
}

// read_value_text writes what json_text writes of the value read_value builds, fails as it fails,
// and leaves the cursor where it leaves it, whether it writes from the tokens or from the value.
TEST(JsonReader, ValueTextIsTheTextOfTheValueBuilt) {
  std::string wide = "{";
  for (int i = 0; i < 40; ++i) wide += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
  // Taken before the closing brace is added, so it can still be extended. Its k3 repeats a key
  // after 40 others, which puts the duplicate far behind the first use.
  const std::string repeated_late = wide + ",\"k3\":0}";
  wide += "}";
  // The rows carry no expected result. What read_value does with the same text is the reference,
  // including for the rows that it may refuse, such as repeated keys, one level past the depth
  // bound, or an integer beyond 64 bits.
  const std::string cases[] = {
      R"({"z":1,"a":[true,null,"s",false],"b":{},"c":[[],{}]})",
      "[]",
      "{}",
      R"("plain")",
      "-9223372036854775808",
      "18446744073709551615",
      "0",
      R"({"r":1.5,"e":1e2,"n":-0.0,"i":[2]})",
      R"("q\"b\\s\/n\n\t\u0001\b\f\r")",
      R"(["\u007f","\u0085x","x\u009f","\u00a0","\u00e9\u00e9","\ud83d\ude00"])",
      "[\"\xC3\xA9\xF0\x9F\x98\x80\xC2\xA0\"]",
      R"({"k\u007f":1,"\"":2,"\u0085":3})",
      R"({"a":{"k":1,"k":2}})",
      R"([{"k":1},{"k":2}])",
      R"({"a":1,"b":{"a":2},"a":3})",
      wide,
      repeated_late,
      nested_arrays(kMaxJsonValueDepth),
      nested_arrays(kMaxJsonValueDepth + 1),
      "123456789012345678901234567890",
  };
  for (const std::string& value : cases) {
    // The 7 behind the value is a marker: if the cursor is left in the right place, the next
    // element reads as 7 and then the array ends.
    const std::string text = "[" + value + ",7]";
    auto built = JsonCursor::parse(text);
    auto written = JsonCursor::parse(text);
    ASSERT_TRUE(built && written) << text;
    ASSERT_TRUE(built->enter_array("a sequence") && written->enter_array("a sequence"));
    ASSERT_TRUE(built->next_element() && written->next_element());
    auto value_built = built->read_value();
    auto text_written = written->read_value_text();
    // Both must succeed or both must fail. It is asserted because the lines below take the value
    // or the error out of each result without checking again.
    ASSERT_EQ(text_written.has_value(), value_built.has_value()) << text;
    if (!value_built) {
      EXPECT_EQ(text_written.error().message(), value_built.error().message()) << text;
      // After a failure only the messages are compared; where the cursor stands is checked for
      // successful reads alone.
      continue;
    }
    EXPECT_EQ(*text_written, json_text(*value_built)) << text;
    ASSERT_TRUE(written->next_element()) << text;
    // The fallback 0 makes a failed read show up as a mismatch with 7.
    EXPECT_EQ(written->read_int64().value_or(0), 7) << text;
    EXPECT_FALSE(written->next_element()) << text;
  }
  // A value in memory may hold what is not UTF-8: it is written as json_text writes it.
  const ordered_json odd = {{"a", std::string("x\xC2")}, {"b", std::string("\xFF")}};
  EXPECT_EQ(JsonCursor::over(odd).read_value_text().value_or(""), json_text(odd));
}

TEST(JsonReader, ListsOfRecordsThroughCustomFields) {
  std::vector<Config> items;
  auto r =
      read_record(R"({"items":[{"name":"a"},["b"],{"name":"c","count":2}]})", {"struct Page"},
                  {required(field("items", [&](JsonCursor& in, std::string_view f) -> std::expected<void, JsonError> {
                    // Passing the name on is what puts "for field `items`" into the error when the
                    // value is not an array. The second half of the test relies on that.
                    if (auto e = in.enter_array("a sequence", f); !e) return e;
                    while (in.next_element()) {
                      // A new Config for each element keeps one item's count from becoming the
                      // default of the next.
                      Config c;
                      // The inner read uses the same cursor and leaves it behind this element, so
                      // the loop can go on to the next. Each element may be an object or an array,
                      // which is how ["b"] is read. A bad element ends the list with its own
                      // error.
                      auto one = read_record(in, {"struct Config", JsonArrayForm::UpToAll},
                                             {required(field("name", c.name)), field("count", c.count)});
                      if (!one) return one;
                      items.push_back(c);
                    }
                    return {};
                  }))});
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[1].name, "b");
  EXPECT_EQ(items[2].count, 2);
  auto not_list =
      read_record(R"({"items":{}})", {"struct Page"},
                  {field("items", [](JsonCursor& in, std::string_view f) { return in.enter_array("a sequence", f); })});
  EXPECT_EQ(not_list.error().message(), "invalid type for field `items`: map, expected a sequence at line 1 column 10");
}

TEST(JsonReader, WritingReplacesInvalidUtf8) {
  // The literal is split because b is a hex digit and would otherwise be taken into the \xFF
  // escape.
  ordered_json v = {{"t", std::string("a\xFF"
                                      "b")},
                    {"u", "\xC3\xA9"}};
  EXPECT_EQ(json_text(v),
            "{\"t\":\"a\xEF\xBF\xBD"
            "b\",\"u\":\"\xC3\xA9\"}");
  // An empty object stays on one line even when an indent is asked for.
  EXPECT_EQ(json_text(ordered_json::object(), 2), "{}");
  EXPECT_EQ(json_text(ordered_json{{"a", 1}}, 2), "{\n  \"a\": 1\n}");
}

// A terminal that honours 8-bit controls acts on U+0080-U+009F as on ESC sequences, so they are
// escaped like the C0 ones, and DEL with them; the letters around them, U+00A0 on, stay UTF-8.
TEST(JsonReader, WritingEscapesDelAndC1Controls) {
  // U+0080 to U+009F and U+00A0 share the lead byte C2, so the second byte decides: 80 to 9F are
  // escaped, A0 is kept.
  ordered_json v = {{"t\xC2\x85", "a\xC2\x80\xC2\x9B[2Jb\xC2\x9F\xC2\xA0\xC3\xA9\x1B\x7F"}, {"n", 1}};
  EXPECT_EQ(json_text(v), "{\"t\\u0085\":\"a\\u0080\\u009b[2Jb\\u009f\xC2\xA0\xC3\xA9\\u001b\\u007f\",\"n\":1}");
  EXPECT_EQ(json_text(ordered_json("\xC2\x9B"), 2), "\"\\u009b\"");
  // DEL alone, at either end, twice running, and beside a C1 control.
  EXPECT_EQ(json_text(ordered_json("\x7F")), "\"\\u007f\"");
  EXPECT_EQ(json_text(ordered_json("\x7F\x7F"
                                   "a\xC2\x9B\x7F")),
            "\"\\u007f\\u007fa\\u009b\\u007f\"");
  EXPECT_EQ(json_text(ordered_json{{"k\x7F", 1}}, 2), "{\n  \"k\\u007f\": 1\n}");
  // The escapes are only another spelling: reading the text back gives the value that was written,
  // control characters included.
  auto back = parse_json(json_text(v));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, v);
  // Invalid bytes become U+FFFD first; a 0xC2 cut off at the end is one of them.
  EXPECT_EQ(json_text(ordered_json(std::string("x\xC2"))), "\"x\xEF\xBF\xBD\"");
}

// One text through every way the readers take a whole text.
std::vector<std::string> refusals(std::string_view text) {
  std::vector<std::string> out;
  // The parameter is generic because the readers return results with different value types; it
  // needs only a test for success and error().message().
  auto note = [&](std::string_view reader, const auto& result) {
    out.push_back(result ? std::string(reader) + ": accepted" : std::string(reader) + ": " + result.error().message());
  };
  note("parse_json", parse_json(text));
  note("parse_standard_json", parse_standard_json(text));
  note("top_level_scalar", top_level_scalar(text, "a"));
  note("cursor", JsonCursor::parse(text));
  // With streaming errors, getting a cursor says little about the text. The value has to be
  // skipped and the rest finished before the verdict is known.
  auto streaming = JsonCursor::parse(text, {.streaming_errors = true});
  if (streaming) {
    streaming->skip();
    note("streaming", streaming->finish());
  }
  out.push_back(std::string("is_json_document: ") + (is_json_document(text) ? "accepted" : "refused"));
  return out;
}

// nlohmann's lexer ends its input at a NUL byte; the readers take the whole text all the same, so
// a value followed by anything but white space is refused, whichever byte comes first.
TEST(JsonReader, EveryReaderTakesTheWholeText) {
  using namespace std::string_literals;
  struct Case {
    std::string text;
    std::string message;  // of parse_json; empty when the text is one JSON value
  };
  const Case cases[] = {
      {"123\0"s, "trailing characters at line 1 column 4"},
      {"123\0xyz"s, "trailing characters at line 1 column 4"},
      {"123 \0"s, "trailing characters at line 1 column 5"},
      {"{}\0"s, "trailing characters at line 1 column 3"},
      {"[]\0 "s, "trailing characters at line 1 column 3"},
      {"\"a\"\0b"s, "trailing characters at line 1 column 4"},
      {"true\0"s, "trailing characters at line 1 column 5"},
      {"{\"a\":1}\n\0"s, "trailing characters at line 2 column 1"},
      {"[]x", "trailing characters at line 1 column 3"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{}{}", "trailing characters at line 1 column 3"},
      {"\0"s, "syntax error while parsing value - invalid literal at line 1 column 1"},
      {"\0{}"s, "syntax error while parsing value - invalid literal at line 1 column 1"},
      {"[1,\0 2]"s, "syntax error while parsing value - invalid literal at line 1 column 4"},
      {"{\"a\"\0:1}"s,
       "syntax error while parsing object separator - invalid literal; expected ':' at line 1 column 5"},
      {"\"a\0b\""s,
       "syntax error while parsing value - invalid string: control character U+0000 (NUL) must be escaped to \\u0000 "
       "at line 1 column 3"},
      {"[\"\\\"\0\"]"s,
       "syntax error while parsing value - invalid string: control character U+0000 (NUL) must be escaped to \\u0000 "
       "at line 1 column 5"},
      {"123 \t\r\n", ""},
      {"{\"a\":\"\\u0000\"} ", ""},
  };
  for (const auto& c : cases) {
    const auto results = json_reader_test::refusals(c.text);
    const auto strict = parse_json(c.text);
    if (c.message.empty()) {
      // The message after << is evaluated only when the check fails, so error() is not called on a
      // result that holds a value. PrintToString makes the NUL bytes visible in the output.
      EXPECT_TRUE(strict) << testing::PrintToString(c.text) << ": " << strict.error().message();
      for (const auto& r : results) EXPECT_TRUE(r.ends_with("accepted")) << testing::PrintToString(c.text) << ": " << r;
      continue;
    }
    ASSERT_FALSE(strict) << testing::PrintToString(c.text);
    EXPECT_EQ(strict.error().message(), c.message) << testing::PrintToString(c.text);
    // The other readers word their errors in their own way, so only the refusal is checked for
    // them; the exact message belongs to parse_json.
    for (const auto& r : results) EXPECT_FALSE(r.ends_with("accepted")) << testing::PrintToString(c.text) << ": " << r;
  }
  // A record over the text, the way every record reader takes one.
  std::string name;
  const JsonRecordShape shape{"struct Named"};
  // The object covers columns 1 to 12, so the NUL at 13 is the first byte too many.
  EXPECT_EQ(read_record("{\"name\":\"a\"}\0x"s, shape, {field("name", name)}).error().message(),
            "trailing characters at line 1 column 13");
}
}  // namespace json_reader_test
