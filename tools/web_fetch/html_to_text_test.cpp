/*
 * Checks html_to_text by comparing its whole output with exact expected texts. Most tests are
 * tables of rows run through expect_texts, grouped by the conversion step they exercise. Since
 * only the complete chain can be called, an expected text also shows what the later steps do to a
 * row, such as removing a tag that an earlier step left. The last two tests cover malformed bytes
 * and a large page of unclosed tags.
 */
#include "tools/web_fetch/html_to_text.h"

#include <string>

#include <gtest/gtest.h>

namespace {

using tolvar::tools::web_fetch::html_to_text;

struct Case {
  const char* what;
  std::string html;
  std::string text;
};

// EXPECT_EQ does not stop the loop, so one run reports every failing row, each labelled by its
// `what`.
void expect_texts(std::initializer_list<Case> cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(html_to_text(c.html), c.text);
  }
}

// What the first step leaves still meets general tag removal. In "a<style>x</svg>b</style>c" the
// match ends at "</svg>", leaving "ab</style>c", and the stray tag goes later, giving "abc". In
// the "</scriptx>" row the name is not followed by ">", so the search runs on to "</script>" and
// "y" disappears too.
TEST(HtmlToText, RemovesHiddenElementsWithTheirContent) {
  expect_texts({
      {"upper case over lines", "a<SCRIPT type=x>\nvar x = '<p>';\n</SCRIPT>b", "ab"},
      {"opened as script, closed as style", "a<script>x</style>b", "ab"},
      {"nearest closing tag of any of the six", "a<style>x</svg>b</style>c", "abc"},
      {"blanks before the >", "a<head><title>t</title></head \n\t>b", "ab"},
      {"each element on its own", "<svg>1</svg>x<template>2</template>y<noscript>3</noscript>", "xy"},
      {"never closed: only the tag goes", "a<script>alert(1)", "aalert(1)"},
      {"a name must end at a word boundary", "a<scripts>x</scripts>b", "axb"},
      {"closing name needs no boundary, but a >", "a<script>x</scriptx>y</script>b", "ab"},
      {"long s folds to s", "a<ſcript>x</ſtyle>b", "ab"},
      {"digits and letters beyond ASCII are word characters", "a<script1>x</script>b<scripté>y</script>c",
       "axbyc"},
      {"a non-word character ends the name", "a<script-x>y</script>b<script·z>w</script>c", "abc"},
      {"a stray closing tag alone stays text-free", "a</script>b", "ab"},
      {"closing tag before the opening one does not count", "a</style><script>b", "ab"},
  });
}

// A tag that is refused here is still removed by the next step, but without a line feed: "</h7>"
// and "</h0>" vanish, so "c", "d" and "e" end up on one line.
TEST(HtmlToText, BreaksLinesAtLineBreakTagsOnly) {
  expect_texts({
      {"br", "one<br>two<BR/>three<br class=x>four", "one\ntwo\nthree\nfour"},
      {"closing paragraph and opening of the next", "<p>one</p><p>two</p>", "one\ntwo"},
      {"opening paragraph alone", "one<p>two", "onetwo"},
      {"closing pre is not a closing p", "one</pre>two", "onetwo"},
      {"headings 1 to 6 only", "a</h1>b</H6>c</h7>d</h0>e",
       "a\nb\ncd"
       "e"},
      {"div, li, tr, section, article", "a</div>b</li>c</tr>d</section>e</article>f", "a\nb\nc\nd\ne\nf"},
      {"long s in section", "a</ſection>b", "a\nb"},
      {"a word character after the name", "a<bra>b</divx>c", "abc"},
      {"an open br with no > is an ordinary tag start", "a<br b", "a<br b"},
  });
}

// Entities are replaced after tags are removed, so the "<b>" made from "&lt;b&gt;" survives.
// "&amp;" goes last: in "&amp;lt;" the "&lt;" appears only once its own replacement has already
// run.
TEST(HtmlToText, RemovesTagsAndReplacesSixEntitiesInOrder) {
  expect_texts({
      {"a stray < takes everything up to the next >", "a < b\nc > d", "a  d"},
      {"a < without > stays", "if a < b then", "if a < b then"},
      {"entities", "&lt;&gt;&quot;&#39;&amp;x&nbsp;y", "<>\"'&x y"},
      {"&amp; last", "&amp;lt;", "&lt;"},
      {"entities are case-sensitive and only six", "&LT;&AMP;&#60;&copy;", "&LT;&AMP;&#60;&copy;"},
      {"a tag-like text made of entities stays", "&lt;b&gt;", "<b>"},
  });
}

// Trimming has to come before collapsing. The U+3000 line is blank only after the trim, as the
// collapsing pattern does not list that character; the row then holds four line feeds in a row,
// which become two.
TEST(HtmlToText, TrimsLinesAndCollapsesEmptyLines) {
  expect_texts({
      {"plain text keeps its words", "  Hello,   world  \n  again ", "Hello,   world\nagain"},
      {"three line breaks", "a\n\n\nb", "a\n\nb"},
      {"blank lines with white space", "a\n \t\r\n\u3000\n\nb", "a\n\nb"},
      {"one line break stays", "a\nb", "a\nb"},
      {"non-breaking space character at a line end", "a\u00a0\nb", "a\nb"},
      {"carriage returns", "a\r\nb\r\n", "a\nb"},
      {"empty", "", ""},
      {"only tags and white space", " <p> </p>\n<br>\t<div></div> ", ""},
      {"a whole page",
       "<!doctype html><html><head><title>T</title><style>p{}</style></head>\n<body>\n"
       "  <h1>Title</h1>\n  <p>First &amp; second.</p>\n\n\n  <ul><li>one</li><li>two</li></ul>\n"
       "  <script>track()</script>\n</body></html>",
       "Title\n\nFirst & second.\n\none\ntwo"},
  });
}

TEST(HtmlToText, ReadsBytesThatAreNotUtf8AsReplacementCharacters) {
  // 0xE9 would lead a three-byte character, but "<" cannot continue it. Only that byte is
  // replaced, so "</b>" is still seen as a tag.
  EXPECT_EQ(html_to_text("<b>caf\xe9</b>"), "caf\xef\xbf\xbd");
}

// A page of tags that are never closed: every scanner must give up on a tag that finds no end once,
// not at every later position. Correct results on a large page show the shortcuts are right; the
// benchmark shows the time.
TEST(HtmlToText, UnclosedTagsOnALargePage) {
  // 20000 copies of 28 characters make 560000 bytes with no ">" and no "</" anywhere. The page
  // also has no entity, line feed or outer white space, so the later steps leave it unchanged as
  // well.
  std::string page;
  for (int i = 0; i < 20000; ++i)
    page += "<script a=1 b=2<br c=3<div x";
  const std::string text = html_to_text(page);
  // Nothing closes: the scripts stay, each "<br" and "<div" stays, and no tag is removed.
  EXPECT_EQ(text, page);
}

}  // namespace
