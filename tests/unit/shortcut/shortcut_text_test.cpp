/*
 * Checks the text rules for shortcuts written like <Control>space: validation, reduction to a
 * comparable form, comparison, and conversion to the accelerator that is registered. Each table
 * test feeds texts to one function and compares the exact result, so message wording and spelling
 * are part of what is fixed here. The functions treat blanks and case differently: validation and
 * parsing trim the text, while the accelerator keeps it as written. The last test hands
 * accelerators to a recording bridge and follows its answer back.
 */
#include "shortcut/shortcut_text.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "recording_app_bridge.h"

namespace quillet {
namespace {

// Unicode spaces the trimming must know: no-break, em and ideographic space.
const std::string NBSP = "\xC2\xA0";
const std::string EM_SPACE = "\xE2\x80\x83";
const std::string IDEOGRAPHIC_SPACE = "\xE3\x80\x80";

// A text can break several rules, and the answer names the first in this order: something must be
// there, the brackets must balance, a key must follow, there must be a modifier, and each modifier
// must be known.
TEST(ShortcutTextTest, ValidateAnswersTheFirstRuleThatApplies) {
  const std::string required = "A shortcut is required — for example <Control>space.";
  auto unbalanced = [](const std::string& t) {
    return "Unbalanced angle brackets in '" + t + "'. Modifiers look like <Control><Shift>.";
  };
  auto no_key = [](const std::string& t) {
    return "'" + t + "' has modifiers but no key. Add one, e.g. <Control>space.";
  };
  auto no_modifier = [](const std::string& t) {
    return "'" + t +
           "' has no modifier. A bare key would be captured from every application you type in.";
  };
  // The token is quoted in lower case but not trimmed, so "< Control>x" is reported as ' control'
  // with its blank.
  auto not_modifier = [](const std::string& token) {
    return "'" + token + "' is not a modifier. Use Control, Shift, Alt or Super.";
  };
  struct Case {
    std::string text;
    std::string message;  // empty: acceptable
  };
  // Balance is a matter of counts: "<Control<Shift>a" has two opening brackets and one closing,
  // while "><x" has one of each, passes that rule and fails for want of a modifier. The messages
  // quote the trimmed text, so " <a>>b " appears as '<a>>b'.
  const std::vector<Case> cases = {
      {"   ", required},
      {NBSP + IDEOGRAPHIC_SPACE, required},
      {"<Control<Shift>a", unbalanced("<Control<Shift>a")},
      {" <a>>b ", unbalanced("<a>>b")},
      {"<Control>", no_key("<Control>")},
      {"<Control>   ", no_key("<Control>")},
      {"<Control>" + EM_SPACE, no_key("<Control>")},
      {"<Foo>", no_key("<Foo>")},  // the key is tested before the tokens
      {"space", no_modifier("space")},
      {"><x", no_modifier("><x")},
      {"<Win>x", not_modifier("win")},
      {"<Control><FOO>x", not_modifier("foo")},
      {"<>x", not_modifier("")},
      {"< Control>x", not_modifier(" control")},
      {"<SH\xC4\xB0"
       "FT>x",
       not_modifier("shi\xCC\x87"
                    "ft")},  // full lower-case mapping of İ
      {"x<Control>space", ""},
      {"  <CONTROL><Meta>k  ", ""},
      {"<ctrl><primary><shift><alt><super><meta>F5", ""},
      {"<Control>>x<", ""},  // any key part passes
      {NBSP + "<Control>\xC3\xA9" + IDEOGRAPHIC_SPACE, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Status answer = validate_shortcut(c.text);
    if (c.message.empty()) {
      EXPECT_TRUE(answer.ok()) << answer.error();
    } else {
      ASSERT_FALSE(answer.ok());
      EXPECT_EQ(answer.error(), c.message);
    }
  }
}

// Aliases collapse to one name, duplicates go and the rest is sorted, so two spellings can be
// compared field by field. <Super><Primary><ALT>x becomes alt, control, super with key x.
TEST(ShortcutTextTest, ParseComboReducesToCanonicalSortedModifiersAndKey) {
  struct Case {
    std::string text;
    std::vector<std::string> modifiers;
    std::string key;
  };
  // Parsing does not validate: the unknown <Foo> stays as "foo". Text before the first bracket is
  // dropped, and the key is what follows the last closing bracket, so "<Control>a<b" has the key
  // "a<b".
  const std::vector<Case> cases = {
      {"<Shift><CTRL> Space", {"control", "shift"}, "space"},
      {"<Control><Ctrl>a", {"control"}, "a"},
      {"<CONTROL><Meta>k", {"control", "super"}, "k"},
      {"<Super><Primary><ALT>x", {"alt", "control", "super"}, "x"},
      {"<Foo><Control>a", {"control", "foo"}, "a"},
      {"<\xC3\x89><z>q", {"z", "\xC3\xA9"}, "q"},  // byte order, not collation
      {"x<Control>space", {"control"}, "space"},
      {"<Control>a<b", {"control"}, "a<b"},
      {EM_SPACE + "<Control>" + NBSP + "\xC4\xB0" + IDEOGRAPHIC_SPACE, {"control"}, "i\xCC\x87"},
      {"", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Combo combo = parse_combo(c.text);
    EXPECT_EQ(combo.modifiers, c.modifiers);
    EXPECT_EQ(combo.key, c.key);
  }
}

TEST(ShortcutTextTest, SameComboIgnoresSpellingOnly) {
  struct Case {
    std::string a;
    std::string b;
    bool same;
  };
  // In the third case the leading x is dropped, Primary and Control both become control, and the
  // blanks after the key are trimmed, which leaves control and space on both sides.
  const std::vector<Case> cases = {
      {"<Control><Shift>space", "<shift><ctrl> SPACE", true},
      {"<Control>space", "<Control>Space", true},
      {"<Control>space", "x<Primary><Control>space  ", true},
      {"<Meta>k", "<Super>k", true},
      {"<Control>space", "<Control><Alt>space", false},
      {"<Control>space", "<Control>spac", false},
      {"<Control>a", "<Shift>a", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " / " + c.b);
    EXPECT_EQ(same_combo(c.a, c.b), c.same);
    // The swapped call makes sure the answer does not depend on which shortcut is given first.
    EXPECT_EQ(same_combo(c.b, c.a), c.same);
  }
}

// Tokens are joined with plus signs exactly as spelled, without merging aliases. Only the key's
// first letter changes, and only if it is ASCII.
TEST(ShortcutTextTest, ToAcceleratorKeepsTokensAndCapitalisesAnAsciiFirstLetter) {
  struct Case {
    std::string text;
    std::string accelerator;
  };
  // "<><>x" holds two empty tokens, each followed by a plus, which gives "++X". Without a key no
  // plus is left over: "<Control>" gives "Control".
  const std::vector<Case> cases = {
      {"<Control>space", "Control+Space"},
      {"<Control><Shift>space", "Control+Shift+Space"},
      {"<CONTROL><Meta>k", "CONTROL+Meta+K"},
      {"<ctrl>a", "ctrl+A"},
      {"<Alt>page_up", "Alt+Page_up"},
      {"<Control>F5", "Control+F5"},
      {"<Control>1", "Control+1"},
      {"<Control>\xC3\xA9", "Control+\xC3\xA9"},
      {"<Control>", "Control"},
      {"<Control> space", "Control+ space"},  // not trimmed: the space comes first and stays
      {"<Control>a  ", "Control+A  "},
      {"x<Control>space", "Control+Space"},
      {"<><>x", "++X"},
      {"space", "Space"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(to_accelerator(c.text), c.accelerator);
  }
}

TEST(ShortcutTextTest, RegisterAcceleratorPassesTheFacilityAnswerOnUnchanged) {
  testkit::RecordingAppBridge app;
  const std::string refusal = "HotKey already registered: Control+Shift+Space";
  // The refusal is stored under the accelerator form, the text register_accelerator receives here.
  app.refused_hotkeys["Control+Shift+Space"] = refusal;

  EXPECT_TRUE(register_accelerator(app, "Control+Space").ok());
  const Status refused = register_accelerator(app, "Control+Shift+Space");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), refusal);
  // The refused accelerator must not be listed, and the accepted one must be there exactly once.
  EXPECT_EQ(app.hotkeys(), std::vector<std::string>{"Control+Space"});
}

}  // namespace
}  // namespace quillet
