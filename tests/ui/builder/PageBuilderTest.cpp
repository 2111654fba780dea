// The toolbar page builder's scanner, the templates it fills, and its resource lookups.
#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>

#include "ToolbarPageBuilder.h"
#include "qvWString.h"

namespace {

// Checks the page builder from single tags up to whole pages. Small literal strings go through the
// tag scanner, the fragment parser and the template filler; then the real templates and style
// sheets are read from the resources folder and held against what those functions expect of them.
// The last steps load pages out of a fixture module, directly and through the process-wide
// resource list, and compare narrow strings without regard to case. Output arguments often start
// with a marker value, so that "left alone" can be told from "cleared".
qv::WString Wide(const char* text) {
  qv::WString out;
  for (; *text != 0; ++text) {
    // Going through unsigned char keeps bytes from 0x80 up from being sign-extended where char is
    // signed: 0xE4 becomes 0x00E4, not 0xFFE4.
    out.push_back(static_cast<WCHAR>(static_cast<unsigned char>(*text)));
  }
  return out;
}

// Reads in binary mode, so that the checks for a NUL or a byte order mark see the bytes as they
// are stored. A file that cannot be opened gives "", the same as an empty one, which is why
// callers check for emptiness first.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string Resource(const std::string& name) { return ReadFile(std::string(QV_RESOURCES_DIR) + "/" + name); }

// One input for ParseFragment with the result and the three outputs expected from it; `what` names
// the case in a failure message.
struct FragmentCase {
  const char* what;
  const char* html;
  HRESULT result;
  const char* css;
  const char* body;
  int32_t width;  // the width passed in is 7
};

}  // namespace

TEST(PageBuilder, ParseFragmentCases) {
  // Two outcomes without a body differ. With no body tag the call succeeds, keeps the links and
  // leaves body and width alone ("untouched", 7); with a body that is unclosed or empty it fails
  // and clears all three outputs, links included. A line break right after "<body" makes the tag
  // count as no body tag. A width that is present but single-quoted gives 0, while an absent one
  // leaves the 7.
  const FragmentCase cases[] = {
      {"link made self-closing, quoted width", "<head><link type=\"text/css\" href=\"a.css\"></head><body width=\"120\">X</body>",
       S_OK, "<link type=\"text/css\" href=\"a.css\"/>", "X", 120},
      {"self-closing link kept", "<link type=\"text/css\" href=\"a.css\"/><body width=120>Y</body>", S_OK,
       "<link type=\"text/css\" href=\"a.css\"/>", "Y", 120},
      {"link without text/css ignored", "<link rel=\"icon\" href=\"i.png\"><body>Z</body>", S_OK, "", "Z", 7},
      {"single-quoted width reads 0", "<body width='120'>Z</body>", S_OK, "", "Z", 0},
      {"a later width wins", "<body width=\"10\" width=\"20\">Z</body>", S_OK, "", "Z", 20},
      {"upper-case tags", "<LINK TYPE=\"text/css\"><BODY WIDTH=\"5\"><b>t</b></BODY>", S_OK,
       "<LINK TYPE=\"text/css\"/>", "<b>t</b>", 5},
      {"no closing body", "<link type=\"text/css\"><body width=\"9\">open", E_FAIL, "", "", 0},
      {"empty content", "<link type=\"text/css\"><body width=\"9\"></body>", E_FAIL, "", "", 0},
      {"no body tag keeps its links", "<link type=\"text/css\" href=\"x.css\">", S_OK, "<link type=\"text/css\" href=\"x.css\"/>",
       "untouched", 7},
      {"line break after the name", "<body\nwidth=\"5\">x</body>", S_OK, "", "untouched", 7},
      {"<> skipped", "<><body width=\"3\"><>a</body>", S_OK, "", "<>a", 3},
      {"inner closing tags before the body's", "<body><i>a</i></div></body>", S_OK, "", "<i>a</i></div>", 7},
  };
  for (const FragmentCase& c : cases) {
    // Fresh outputs for each case, so that no result of an earlier one can satisfy a later one.
    CStringA css;
    CStringA body("untouched");
    int32_t width = 7;
    EXPECT_EQ(ToolbarPageBuilder::ParseFragment(c.html, &css, &body, &width), c.result) << c.what;
    EXPECT_STREQ(css.GetString(), c.css) << c.what;
    EXPECT_STREQ(body.GetString(), c.body) << c.what;
    EXPECT_EQ(width, c.width) << c.what;
  }
}

TEST(PageBuilder, FindNextTagAndWidthAttribute) {
  CStringA name;
  int32_t end = 0;
  const char* html = "a<> </x><y z>";
  // In this text "<>" is at 1, "</x>" at 4 and "<y z>" at 8. With the last argument true, the
  // nameless tag and the closing tag are passed over, so the answer is 8; the name stops before
  // the attribute, and `end` is the index of the ">", 12.
  EXPECT_EQ(ToolbarPageBuilder::FindNextTag(html, &name, &end, 0, true), 8);
  EXPECT_STREQ(name.GetString(), "y");
  EXPECT_EQ(end, 12);
  // A negative start counts as 0. With false, closing tags are found too, and the name comes
  // without its slash.
  EXPECT_EQ(ToolbarPageBuilder::FindNextTag(html, &name, &end, -5, false), 4);
  EXPECT_STREQ(name.GetString(), "x");
  // Starting at 9 is already past the "<" of the last tag. A search that finds nothing also resets
  // its outputs, so no old name or end can be mistaken for a result.
  EXPECT_EQ(ToolbarPageBuilder::FindNextTag(html, &name, &end, 9, true), -1);
  EXPECT_EQ(end, -1);
  EXPECT_TRUE(name.IsEmpty());
  EXPECT_EQ(ToolbarPageBuilder::FindNextTag("< >", &name, &end, 0, true), -1);
  EXPECT_EQ(ToolbarPageBuilder::FindNextTag("<a", &name, &end, 0, true), -1);
  EXPECT_EQ(ToolbarPageBuilder::FindNextTag("<a>", &name, &end, 100, true), -1);

  // `position` is the index of the value's first character, behind any quote: in "<body
  // width=\"38\"" the "=" is at 11, the quote at 12 and the 3 at 13. Spaces around "=" are
  // allowed. An empty value counts as none.
  struct {
    const char* tag;
    int32_t position;
    const char* value;
  } widths[] = {
      {"<body width=\"38\" dir=\"ltr\">", 13, "38"}, {"<body width = 40>", 14, "40"},
      {"<body Width=5>", 12, "5"},                 {"<body width>", -1, ""},
      {"<body width=\"\">", -1, ""},               {"<body height=3>", -1, ""},
  };
  for (const auto& w : widths) {
    CStringA value("stale");
    // The index of the closing ">", which is the last character of each of these tags.
    const int32_t tagEnd = static_cast<int32_t>(std::string(w.tag).size()) - 1;
    EXPECT_EQ(ToolbarPageBuilder::GetWidthAttribute(w.tag, tagEnd, &value, 0), w.position) << w.tag;
    EXPECT_STREQ(value.GetString(), w.value) << w.tag;
  }
  // Offsets beyond the text read nothing.
  CStringA value;
  EXPECT_EQ(ToolbarPageBuilder::GetWidthAttribute("<b width=1>", 1000, &value, 500), -1);
}

TEST(PageBuilder, FillTemplateFollowsTheDirection) {
  // Holds each thing that FillTemplate replaces: the style sheet's name, the two placeholders and
  // the direction.
  const CStringA tmpl("<link href=\"zrtoolbarbase.css\"/><css-ext/><body width=\"38\" dir=\"ltr\"><body-ext/></body>");
  CStringA ltr(tmpl);
  ToolbarPageBuilder::FillTemplate(&ltr, false, "<link c/>", "<b>x</b>");
  // Left to right, the dir attribute is replaced by one space, which together with the space
  // before it makes the two in front of ">".
  EXPECT_STREQ(ltr.GetString(), "<link href=\"zrtoolbarbase.css\"/><link c/><body width=\"38\"  ><b>x</b></body>");
  CStringA rtl(tmpl);
  ToolbarPageBuilder::FillTemplate(&rtl, true, "", "dir=\"ltr\"<body-ext/>");
  // The inserted text is not scanned again.
  EXPECT_STREQ(rtl.GetString(),
               "<link href=\"zrtoolbarbase_rtl.css\"/><body width=\"38\" dir=\"rtl\">dir=\"ltr\"<body-ext/></body>");
  // Without placeholders the page stays as it is, and the passed links and body appear nowhere.
  CStringA bare("<body>plain</body>");
  ToolbarPageBuilder::FillTemplate(&bare, false, "<link/>", "b");
  EXPECT_STREQ(bare.GetString(), "<body>plain</body>");
}

// Ties the template files to the string searches of the builder: whoever edits a template has to
// keep these exact spellings, such as the order and quoting in the body tag.
TEST(PageBuilder, TemplatesMeetTheBuildersNeeds) {
  struct {
    const char* file;
    int32_t width;
  } templates[] = {{"ZRTOOLBARBASE.HTML", 38}, {"ZRTOOLBARBASE_MAINMENU.HTML", 90}};
  std::set<std::string> named;
  for (const auto& t : templates) {
    const std::string page = Resource(t.file);
    ASSERT_FALSE(page.empty()) << t.file;
    CStringA css;
    CStringA body;
    int32_t width = 0;
    EXPECT_EQ(ToolbarPageBuilder::ParseFragment(page.c_str(), &css, &body, &width), S_OK) << t.file;
    EXPECT_EQ(width, t.width) << t.file;
    const size_t head = page.find("</head>");
    ASSERT_NE(head, std::string::npos);
    // find gives npos, the largest size_t, for a missing text, so this comparison fails both when
    // the name is absent and when it comes after the head.
    EXPECT_LT(page.find("zrtoolbarbase.css"), head) << t.file;
    EXPECT_LT(page.find("<css-ext/>"), head) << t.file;
    EXPECT_NE(std::string(body.GetString()).find("<body-ext/>"), std::string::npos) << t.file;
    const size_t dir = page.find("dir=\"ltr\"");
    EXPECT_NE(dir, std::string::npos) << t.file;
    EXPECT_EQ(page.find("dir=\"ltr\"", dir + 1), std::string::npos) << t.file;
    EXPECT_NE(page.find("<body width=\"" + std::to_string(t.width) + "\" dir=\"ltr\">"), std::string::npos);
    EXPECT_EQ(page.find("<script"), std::string::npos) << t.file;
    // The page is handed to ParseFragment as a C string, which would end at the first NUL.
    EXPECT_EQ(page.find('\0'), std::string::npos) << t.file;
    EXPECT_NE(page.compare(0, 3, "\xEF\xBB\xBF"), 0) << t.file;
    // Every "<" opens a tag that closes before the next one: no angle bracket in text or values.
    for (size_t lt = page.find('<'); lt != std::string::npos; lt = page.find('<', lt + 1)) {
      const size_t gt = page.find('>', lt);
      ASSERT_NE(gt, std::string::npos) << t.file;
      // After the last tag the search gives npos, which is greater than any position, so that tag
      // passes.
      EXPECT_EQ(page.find('<', lt + 1) > gt, true) << t.file << " at " << lt;
    }
    // The loop above starts at the first "<"; a ">" in front of it is caught only here.
    EXPECT_EQ(page.find('>') < page.find('<') && page.find('>') != std::string::npos, false) << t.file;
    std::smatch m;
    const std::regex href("href=\"([^\"]+)\"");
    // The iterator refers to both the page and the expression, so both must be named objects that
    // outlive the loop.
    for (auto it = std::sregex_iterator(page.begin(), page.end(), href); it != std::sregex_iterator(); ++it) {
      named.insert((*it)[1]);
    }
  }
  const std::string menu = Resource("ZRTOOLBARBASE_MAINMENU.HTML");
  const size_t placeholder = menu.find("<body-ext/>");
  for (const char* id : {"id=\"zrCloseButton\"", "id=\"zrHideToolbarButton\"", "id=\"zrDefaultLogo\"",
                         "id=\"zrTBBase_MainMenu\""}) {
    EXPECT_LT(menu.find(id), placeholder) << id;
  }
  EXPECT_NE(menu.find("id=\"zrHideToolbarButton\" class=\"zrButton zrHide\" title=\"Hide Toolbar for this page\""),
            std::string::npos);
  const std::regex url("url\\(\"([^\"]+)\"\\)");
  for (const char* sheet : {"zrtoolbarbase.css", "zrtoolbarbase_rtl.css"}) {
    const std::string text = Resource(sheet);
    ASSERT_FALSE(text.empty()) << sheet;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), url); it != std::sregex_iterator(); ++it) {
      named.insert((*it)[1]);
    }
  }
  named.insert("zrtoolbarbase_rtl.css");  // what the builder names in right-to-left layout
  // A lower bound, so that an expression that stopped matching cannot let the loop below pass with
  // next to nothing to look up.
  EXPECT_GE(named.size(), 12u);
  for (const std::string& file : named) {
    EXPECT_FALSE(Resource(file).empty()) << file << " is named but not in resources/";
  }
}

TEST(PageBuilder, LoadsPagesFromModulesAndTheResourceList) {
  const qv::WString path = Wide(QV_UI_FIXTURE);
  HMODULE fixture = LoadLibraryExW(path.c_str(), nullptr, 0);
  ASSERT_NE(fixture, nullptr) << GetLastError();

  CStringA text;
  EXPECT_EQ(ToolbarPageBuilder::LoadHtmlResource(fixture, TEXT("FRAGMENT.HTML"), &text), S_OK);
  EXPECT_NE(std::string(text.GetString()).find("pluginButton"), std::string::npos);
  EXPECT_EQ(ToolbarPageBuilder::LoadHtmlResource(fixture, nullptr, &text), E_FAIL);
  EXPECT_EQ(ToolbarPageBuilder::LoadHtmlResource(fixture, TEXT("MISSING.HTML"), &text), E_FAIL);

  CStringA css;
  CStringA body;
  int32_t width = 0;
  EXPECT_EQ(ToolbarPageBuilder::LoadFragment(fixture, TEXT("COMPACT.HTML"), &css, &body, &width), S_OK);
  EXPECT_STREQ(css.GetString(), "<link rel=\"stylesheet\" type=\"text/css\" href=\"plugin_compact.css\"/>");
  EXPECT_STREQ(body.GetString(), "<span id=\"pluginIcon\"></span>");
  EXPECT_EQ(width, 40);
  // With css empty and body set to a marker, what is there after the call shows what it wrote: the
  // link is stored, and the body is left alone because the page has no body tag.
  css.Empty();
  body = "kept";
  EXPECT_EQ(ToolbarPageBuilder::LoadFragment(fixture, TEXT("NOBODY.HTML"), &css, &body, &width), S_OK);
  EXPECT_STREQ(css.GetString(), "<link type=\"text/css\" href=\"only.css\"/>");
  EXPECT_STREQ(body.GetString(), "kept");
  EXPECT_EQ(ToolbarPageBuilder::LoadFragment(nullptr, TEXT("COMPACT.HTML"), &css, &body, &width), E_FAIL);

  // A name the module lacks is found in a listed resource module; the list's end is the own module.
  HMODULE own = GetModuleHandleW(nullptr);
  // With nothing added, index 0 is already the end of the list, the own module's resource
  // instance, and index 1 is null. An added module takes index 0.
  EXPECT_EQ(_AtlBaseModule.GetHInstanceAt(0), _AtlBaseModule.GetResourceInstance());
  EXPECT_EQ(_AtlBaseModule.GetHInstanceAt(1), nullptr);
  EXPECT_EQ(ToolbarPageBuilder::LoadHtmlResource(own, TEXT("FRAGMENT.HTML"), &text), E_FAIL);
  ASSERT_TRUE(_AtlBaseModule.AddResourceInstance(fixture));
  EXPECT_EQ(_AtlBaseModule.GetHInstanceAt(0), fixture);
  // Emptied so that the text checked below must come from this load, as the first load of the same
  // page left the same content.
  text.Empty();
  EXPECT_EQ(ToolbarPageBuilder::LoadHtmlResource(own, TEXT("FRAGMENT.HTML"), &text), S_OK);
  EXPECT_NE(std::string(text.GetString()).find("plugin.css"), std::string::npos);
  // Taken off the list before FreeLibrary, as the list is shared by the whole process and would
  // otherwise keep the handle of an unloaded module. Removing it twice reports false.
  EXPECT_TRUE(_AtlBaseModule.RemoveResourceInstance(fixture));
  EXPECT_FALSE(_AtlBaseModule.RemoveResourceInstance(fixture));
  EXPECT_FALSE(_AtlBaseModule.AddResourceInstance(nullptr));
  EXPECT_EQ(ToolbarPageBuilder::LoadHtmlResource(own, TEXT("FRAGMENT.HTML"), &text), E_FAIL);
  EXPECT_TRUE(FreeLibrary(fixture));
}

// Case is folded to lower, and only for ASCII letters. "[" is 0x5B: below "a" (0x61), but it would
// be above "A" (0x41) if folding went to upper case. 0xC4 and 0xE4 stay different. The limit cuts
// "WIDTHX" to "WIDTH", and a limit of 0 makes any two strings equal.
TEST(PageBuilder, NarrowCaseInsensitiveCompare) {
  struct {
    const char* a;
    const char* b;
    size_t n;
    int sign;
  } cases[] = {{"Body", "bODY", SIZE_MAX, 0}, {"width", "WIDTHX", 5, 0}, {"a", "B", SIZE_MAX, -1},
               {"[", "a", SIZE_MAX, -1} /* "[" sits between the cases; folding makes it smaller */,
               {"\xC4", "\xE4", SIZE_MAX, -1}, {"abc", "ab", SIZE_MAX, 1}, {"x", "y", 0, 0}};
  for (const auto& c : cases) {
    const int r = _strnicmp(c.a, c.b, c.n);
    // Reduces the result to -1, 0 or 1, since only its sign is laid down in the table.
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " " << c.b;
    // SIZE_MAX stands for no limit, and then _stricmp must give the very same number, not just the
    // same sign.
    if (c.n == SIZE_MAX) {
      EXPECT_EQ(_stricmp(c.a, c.b), r);
    }
  }
}
