/*
 * Pins the rules that bring memory fields and prompts into one stored form: redaction, cutting,
 * hashing, vocabularies, topic keys and project names. Most tests take one rule with a table of
 * inputs and exact results. The observation test then runs the rules together, where their order
 * shows: private text goes before the length cut, and the hash is taken from what is left. The
 * remaining tests cover previews, command prompts, optional text comparison and random ids.
 */
#include "rules/normalize.hpp"

#include <gtest/gtest.h>

#include <set>

#include "util/utf8.hpp"

namespace velto::rules {
namespace normalize_test {

// Tags match in any case and across lines, and the result is trimmed at both ends. An end tag
// without a start tag is ordinary text. NULs are dropped, and a private part that held only a NUL
// still leaves the marker.
TEST(RedactPrivate, Cases) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"a <PRIVATE>x\ny</Private> b <private>z</private>", "a [REDACTED] b [REDACTED]"},
      {"<private>secret</private>", "[REDACTED]"},
      {"  keep me \n", "keep me"},
      // The lazy match closes at the nearest end tag; the outer end tag is left as text.
      {"<private>a<private>b</private>c</private>", "[REDACTED]c</private>"},
      // Unclosed: everything after the tag is private.
      {"note <private>token=abc\nmore", "note [REDACTED]"},
      {"a <private>x</private> b <Private>tail", "a [REDACTED] b [REDACTED]"},
      {"x</private>y", "x</private>y"},
      {std::string_view("a\0b <private>\0</private>", 24), "ab [REDACTED]"},
      {"", ""},
      {" \t ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_private(c.in), c.out) << c.in;
}

// The marker takes 15 bytes and counts towards the limit. At 16 one byte of text remains before
// it, and at 19 four do. At 15 or less there is no room for both, so the text is cut without a
// marker.
TEST(TruncateWithMarker, LimitsAroundTheMarker) {
  const std::string twenty = "abcdefghijklmnopqrst";
  EXPECT_EQ(truncate_with_marker(twenty, 16), "a... [truncated]");
  EXPECT_EQ(truncate_with_marker(twenty, 15), "abcdefghijklmno");
  EXPECT_EQ(truncate_with_marker(twenty, 1), "a");
  EXPECT_EQ(truncate_with_marker(twenty, 0), "");
  EXPECT_EQ(truncate_with_marker(twenty, 20), twenty);
  EXPECT_EQ(truncate_with_marker(twenty, 19), "abcd... [truncated]");
}

TEST(TruncateWithMarker, NeverSplitsACharacter) {
  const std::string text =
      "ab\xE2\x82\xAC"
      "cdefghijklmnopqrstuvwxyz";  // "€" at bytes 2..4
  for (std::size_t max = 0; max < text.size(); ++max) {
    const std::string cut = truncate_with_marker(text, max);
    EXPECT_LE(cut.size(), max);
    EXPECT_TRUE(util::is_valid_utf8(cut)) << max;
  }
  // Of 19 bytes the marker takes 15, and the 4 left would end inside the euro sign, so the cut
  // moves back to byte 2. The result is 17 bytes, shorter than the limit.
  EXPECT_EQ(truncate_with_marker(text, 19), "ab... [truncated]");
  EXPECT_EQ(truncate_with_marker(text, 4), "ab");
  EXPECT_EQ(truncate_with_marker(text, 5), "ab\xE2\x82\xAC");
}

// Lower-casing and folding each run of white space, the no-break space included, happen before
// hashing. The blank between words still counts, so joined words hash differently.
TEST(NormalizedHash, CaseAndWhiteSpaceDoNotCount) {
  EXPECT_EQ(compute_normalized_hash("Hello  World"), compute_normalized_hash(" hello world\n"));
  EXPECT_EQ(compute_normalized_hash("ΟΔΟΣ\xC2\xA0x"), compute_normalized_hash("οδος x"));
  EXPECT_NE(compute_normalized_hash("hello world"), compute_normalized_hash("helloworld"));
  // SHA-256 of the empty text.
  EXPECT_EQ(compute_normalized_hash(" "), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Vocabularies, TypesScopesAndRelationWords) {
  struct Case {
    std::string_view in, out;
  };
  // Words are trimmed and lower-cased before the lookup, and many are aliases of a canonical type.
  // The empty word becomes discovery.
  const Case types[] = {{"  Hotfix ", "bugfix"},
                        {"implementation", "discovery"},
                        {"", "discovery"},
                        {"Session_Summary", "session_summary"},
                        {"ADR", "architecture"},
                        {"rule", "pattern"},
                        {"Infrastructure", "config"},
                        {"feedback", "preference"},
                        {"root-cause", "discovery"},
                        {"decision", "decision"},
                        {"policy", "policy"}};
  for (const auto& c : types) EXPECT_EQ(normalize_type(c.in), c.out) << c.in;
  // is_canonical_type neither trims nor lowers, so it answers only for a word that is already in
  // its stored form.
  EXPECT_FALSE(is_canonical_type("Bugfix"));
  EXPECT_FALSE(is_canonical_type(" bugfix"));
  EXPECT_TRUE(is_canonical_type("session_summary"));

  EXPECT_EQ(normalize_scope("GLOBAL"), "global");
  EXPECT_EQ(normalize_scope(" Personal "), "personal");
  // An unknown or empty scope becomes project.
  EXPECT_EQ(normalize_scope("team"), "project");
  EXPECT_EQ(normalize_scope(""), "project");

  // Relation words are matched exactly, unlike types and scopes: another case or a leading blank
  // gives no kind.
  for (std::string_view word : kRelationKinds) EXPECT_TRUE(parse_relation_kind(word));
  EXPECT_FALSE(parse_relation_kind("Related"));
  EXPECT_FALSE(parse_relation_kind(" related"));
  EXPECT_FALSE(parse_relation_kind(""));
}

// Capitals are not folded, so a caller must lower-case first; the topic key does, as Ü becoming u
// shows. Letters such as æ and ø have no plain counterpart here and stay.
TEST(FoldAccents, LowerCaseLatin1Only) {
  EXPECT_EQ(fold_accents("àáâãäå ç èéêë ìíîï ñ òóôõö ùúûü ýÿ"), "aaaaaa c eeee iiii n ooooo uuuu yy");
  EXPECT_EQ(fold_accents("æðø÷þ ÀÉ"), "æðø÷þ ÀÉ");
}

TEST(TopicKey, Cases) {
  struct Case {
    std::optional<std::string_view> in;
    std::optional<std::string_view> out;
  };
  // Other characters between words become one hyphen, and none is left beside a slash or at the
  // ends. Slashes and dots stay, even two slashes together. Greek letters, æ and ø are not kept,
  // so Ærø/Ü comes down to r/u. A text with nothing to keep has no key at all.
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"   ", std::nullopt},
      {"!!!", std::nullopt},
      {"  Auth Flow / Café Setup!! ", "auth-flow/cafe-setup"},
      {"a//b", "a//b"},
      {"Ærø/Ü", "r/u"},
      {"v1.2 release", "v1.2-release"},
      {"ΟΔΟΣ x", "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_topic_key(c.in), c.out) << c.in.value_or("<none>");
  // Keys stop at 120 characters.
  EXPECT_EQ(normalize_topic_key(std::string(300, 'k'))->size(), 120u);
  // A cut that lands after a separator keeps it.
  const std::string words = std::string(119, 'a') + " b";
  // The key would be 119 letters, a hyphen and b, 121 characters in all; the cut takes the b and
  // no second trim follows.
  EXPECT_EQ(*normalize_topic_key(words), std::string(119, 'a') + "-");
}

TEST(NormalizeObservation, AppliesEveryRuleInOrder) {
  // The title is folded to one line, tab included, while the content keeps its inner blanks. The
  // last argument limits the content length.
  const NormalizedObservation n =
      normalize_observation(" Fix ", "  Broken\t<private>k</private>  login ", "body <private>pw</private>  here ",
                            "C:\\work\\My--Repo\\", "Team", " Auth / Login ", 50000);
  EXPECT_EQ(n.type, "bugfix");
  EXPECT_EQ(n.title, "Broken [REDACTED] login");
  EXPECT_EQ(n.content, "body [REDACTED]  here");
  // The double blank left in the content makes no difference here, because the hash folds white
  // space itself.
  EXPECT_EQ(n.normalized_hash, compute_normalized_hash("body [REDACTED] here"));
  EXPECT_EQ(n.project, "my-repo");
  EXPECT_EQ(n.scope, "project");
  EXPECT_EQ(n.topic_key, "auth/login");

  const NormalizedObservation none = normalize_observation("", "", "", " / ", "global", std::nullopt, 50000);
  // A name made only of a slash is still a name, whereas a blank one in the next case means no
  // project.
  EXPECT_EQ(none.project, "/");
  const NormalizedObservation blank = normalize_observation("", "", "", " \t", "global", std::nullopt, 50000);
  EXPECT_FALSE(blank.project.has_value());
  EXPECT_FALSE(blank.topic_key.has_value());

  // The hash is of the content after the cut.
  const NormalizedObservation cut =
      normalize_observation("x", "t", std::string(100, 'z'), std::nullopt, "", std::nullopt, 20);
  // A limit of 20 less the 15 bytes of the marker leaves five z.
  EXPECT_EQ(cut.content, "zzzzz... [truncated]");
  EXPECT_EQ(cut.normalized_hash, compute_normalized_hash("zzzzz... [truncated]"));
}

TEST(OneLinePreview, Cases) {
  struct Case {
    std::string_view in;
    std::size_t max;
    std::string_view out;
  };
  // The three dots count towards the limit, unlike the ellipsis of headline. At 12, nine
  // characters are left, "one two t", and the cut goes back to the whole word. At 9, "one, t" goes
  // back to "one," and then loses the comma. At 3 the dots have no room and are left out. Lengths
  // are in characters.
  const Case cases[] = {
      {"one two three four", 12, "one two..."}, {"one two three four", 3, "one"}, {"one two three four", 0, ""},
      {"twelve chars", 12, "twelve chars"},     {"  a\n\nb  ", 10, "a b"},        {"abcdefghijklmnop", 8, "abcde..."},
      {"one, two three", 9, "one..."},          {"ééééééé", 5, "éé..."},
  };
  for (const auto& c : cases) EXPECT_EQ(one_line_preview(c.in, c.max), c.out) << c.in << " " << c.max;
}

TEST(PromptCommand, Cases) {
  struct Case {
    std::string_view in, out;
  };
  // The leading command is dropped only when text follows it, so /compact alone stays as it is.
  // Its name may hold letters beyond ASCII, colons, hyphens and underscores; with a ! in it, or
  // with no name at all, the whole text is kept. What remains is lower-cased with its blanks
  // folded.
  const Case cases[] = {
      {"/review   Fix THE bug", "fix the bug"},
      {"$review fix the bug", "fix the bug"},
      {"/compact", "/compact"},
      {"  /init", "/init"},
      {"/a:b-c_d   Hello", "hello"},
      {"/x!y rest", "/x!y rest"},
      {"/ rest", "/ rest"},
      {"/Überprüfe ALLES", "alles"},
      {"  Plain   Prompt ", "plain prompt"},
  };
  for (const auto& c : cases) EXPECT_EQ(prompt_command(c.in), c.out) << c.in;
}

// The result is not a plain ordering. Blank text counts as absent, and an absent first text gives
// 0 against x as well as against an empty text, so 0 does not mean that the two are equal.
TEST(CompareOptionalTexts, Cases) {
  EXPECT_EQ(compare_optional_texts(" ", "x"), 0);
  EXPECT_EQ(compare_optional_texts("x", " "), 1);
  EXPECT_EQ(compare_optional_texts("x", "y"), -1);
  EXPECT_EQ(compare_optional_texts("", ""), 0);
}

TEST(NewRandomId, ShapeAndFreshness) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string id = new_random_id("rel");
    // Three letters, a hyphen and sixteen hex digits make 20. The digits carry 64 bits, so a
    // repeat among 100 ids is not to be expected by chance.
    ASSERT_EQ(id.size(), 20u);
    EXPECT_EQ(id.substr(0, 4), "rel-");
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 4), std::string::npos);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(ProjectName, Cases) {
  struct Case {
    std::string_view in, out;
  };
  // The last part of a path is the name, with either slash as separator and trailing ones ignored;
  // a text of slashes alone has no such part and stays. Runs fold only when the same mark repeats:
  // a__--__b becomes a_-_b, but x-_-y does not change. A single hyphen at either end is kept.
  const Case cases[] = {
      {"My  Project ", "my project"},
      {"C:\\work\\Repo Name\\", "repo name"},
      {"/srv/git/Tools/", "tools"},
      {"a/b\\c", "c"},
      {"///", "///"},
      {" / ", "/"},
      {"a---b", "a-b"},
      {"a____b", "a_b"},
      {"--Foo--", "-foo-"},
      {"x-_-y", "x-_-y"},
      {"a__--__b", "a_-_b"},
      {"My--Proj__X", "my-proj_x"},
      {"", ""},
      {" \t ", ""},
      {"ΟΔΟΣ", "οδο\xCF\x82"},
  };
  for (const auto& c : cases) {
    const std::string once = normalize_project_name(c.in);
    EXPECT_EQ(once, c.out) << c.in;
    // A second pass must change nothing, so a name that is already normalized can go through again
    // and still mean the same project.
    EXPECT_EQ(normalize_project_name(once), once) << c.in;
  }
}

TEST(TypeFoldPairs, OnlyWordsThatMustChange) {
  // Pairs keep the input order and the given spelling on the left. The word bugfix is left out
  // because it is its own target. Session_Summary is left out too, although normalize_type
  // lower-cases it, while Bugfix is listed. The unknown widget folds to discovery.
  const auto pairs = type_fold_pairs({"bug", "Bugfix", "bugfix", "Session_Summary", "widget"});
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"bug", "bugfix"}, {"Bugfix", "bugfix"}, {"widget", "discovery"}};
  EXPECT_EQ(pairs, expected);
}

}  // namespace normalize_test
}  // namespace velto::rules
