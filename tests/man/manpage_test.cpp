// The manual pages: each formats cleanly, names itself and its package and version, and each
// documents every option that the program's own help lists, so a new option cannot be left out
// of its page.
#include <algorithm>
#include <cctype>
#include <gtest/gtest.h>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "harness/run.h"
#include "harness/suite.h"

namespace {

std::string page_path(std::string_view page) {
    return MARL_MAN_DIR "/" + std::string(page);
}

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == text.npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

TEST(ManPage, FormatsWithoutWarnings) {
    ASSERT_EQ(std::string(MARL_GROFF).find('/'), 0u)
        << "groff was not found when the tree was configured: " << MARL_GROFF;
    for (auto page : suite::man_pages) {
        auto r = harness::run(MARL_GROFF, {"-man", "-Tutf8", "-ww", "-z", page_path(page)});
        EXPECT_EQ(r.status, 0) << page;
        EXPECT_EQ(r.err, "") << page;
        // groff reads its input as Latin-1: anything but ASCII would come out garbled.
        std::string source = harness::read_file(page_path(page));
        auto odd = std::find_if(source.begin(), source.end(), [](unsigned char c) {
            return c >= 0x80 || (c < 0x20 && c != '\n');
        });
        EXPECT_EQ(odd, source.end())
            << page << " holds a byte that is not printable ASCII at " << odd - source.begin();
    }
}

// The title line names the page as its file does, and the NAME section begins with that name.
TEST(ManPage, NamesItself) {
    for (auto page : suite::man_pages) {
        std::string stem(page.substr(0, page.find('.')));
        std::string section(page.substr(page.find('.') + 1));
        std::string title = stem;
        std::transform(title.begin(), title.end(), title.begin(),
                       [](unsigned char c) { return char(std::toupper(c)); });
        auto lines = lines_of(harness::read_file(page_path(page)));
        auto th = std::find_if(lines.begin(), lines.end(),
                               [](const std::string &l) { return l.rfind(".TH ", 0) == 0; });
        ASSERT_NE(th, lines.end()) << page << " has no title line";
        EXPECT_EQ(th->rfind(".TH " + title + " " + section + " ", 0), 0u)
            << page << ": came " << *th << ", wanted .TH " << title << " " << section;
        auto name = std::find(lines.begin(), lines.end(), ".SH NAME");
        ASSERT_TRUE(name != lines.end() && name + 1 != lines.end()) << page << " has no NAME";
        std::string first = *(name + 1);
        EXPECT_TRUE(first.rfind(stem + " \\- ", 0) == 0 || first.rfind(stem + ", ", 0) == 0)
            << page << ": NAME reads " << first;
    }
}

// The footer names the page's source as "Marl PACKAGE VERSION": the package and version that
// the program itself shows (its --version banner, or the plug-ins' help for the rule host's
// pages), or the suite's version for the programs that print none.
TEST(ManPage, FooterNamesPackageAndVersion) {
    struct Case {
        const char *page, *package, *version;
        const char *program;           // whose output must show the version, or null
        std::vector<std::string> args; // the run that shows it
        std::string shows;             // the piece of its standard output that must come
    };
    const Case cases[] = {
        {"hashvet.1", "quillkit", "2.0", "hashvet", {"--version"}, "(Marl quillkit) 2.0\n"},
        {"unlink.1", "treekit", "4.1", "unlink", {"--version"}, "(treekit) 4.1\n"},
        {"ipcview.1", "kernkit", MARL_VERSION, nullptr, {}, ""},
        {"ipcpurge.1", "kernkit", MARL_VERSION, nullptr, {}, ""},
        {"pfrule.8", "pfx", "1.2.8", "pfrule", {"-m", "tcp", "-h"}, "TCP v1.2.8 options:"},
        {"pfx.8", "pfx", "1.2.8", "pfrule", {"-m", "udp", "-h"}, "UDP v1.2.8 options:"},
    };
    for (auto page : suite::man_pages) {
        auto found = std::find_if(std::begin(cases), std::end(cases),
                                  [&](const Case &c) { return c.page == page; });
        ASSERT_NE(found, std::end(cases)) << page << " has no case here";
        const Case &c = *found;
        auto lines = lines_of(harness::read_file(page_path(c.page)));
        auto th = std::find_if(lines.begin(), lines.end(),
                               [](const std::string &l) { return l.rfind(".TH ", 0) == 0; });
        ASSERT_NE(th, lines.end()) << c.page << " has no title line";
        // .TH NAME SECTION DATE "SOURCE" "MANUAL"
        size_t open = th->find('"');
        size_t close = open == th->npos ? open : th->find('"', open + 1);
        ASSERT_NE(close, th->npos) << c.page << ": no quoted source in " << *th;
        std::string footer = th->substr(open + 1, close - open - 1);
        std::string wanted = std::string("Marl ") + c.package + " " + c.version;
        EXPECT_EQ(footer, wanted) << c.page << ": " << *th;
        if (!c.program) continue;
        auto r = harness::run(harness::bin(c.program), c.args);
        EXPECT_NE(r.out.find(c.shows), std::string::npos)
            << c.program << " " << testing::PrintToString(c.args) << " came "
            << harness::show(r.out) << ", wanted it to show " << harness::show(c.shows);
    }
}

// The page's text with the font changes and the other inline escapes taken out and every
// "\-" made a plain hyphen, so that option words can be found as a reader sees them.
std::string plain_text(const std::string &source) {
    std::string text;
    for (const auto &line : lines_of(source)) {
        if (line.rfind(".\\\"", 0) == 0) continue;
        for (size_t i = 0; i < line.size(); ++i) {
            if (line[i] != '\\' || i + 1 == line.size()) {
                text += line[i];
                continue;
            }
            char e = line[++i];
            if (e == '-')
                text += '-';
            else if (e == ' ')
                text += ' ';
            else if (e == 'f' && i + 1 < line.size())
                ++i; // \fB, \fI, \fR, \fP
            else if (e != '&' && e != '%' && e != ':')
                text += '\\', text += e;
        }
        text += '\n';
    }
    return text;
}

bool word_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-';
}

// The option words in a help text: "--word" and single-letter "-x", each standing alone.
std::set<std::string> option_words(const std::string &help) {
    std::set<std::string> words;
    for (size_t i = 0; i < help.size(); ++i) {
        if (help[i] != '-' || (i > 0 && word_char(help[i - 1]))) continue;
        size_t end = i + 1;
        while (end < help.size() && word_char(help[end])) ++end;
        std::string word = help.substr(i, end - i);
        bool long_option =
            word.size() > 2 && word[1] == '-' && std::isalpha(static_cast<unsigned char>(word[2]));
        bool short_option = word.size() == 2 && std::isalpha(static_cast<unsigned char>(word[1]));
        if (long_option || short_option) words.insert(word);
        i = end - 1;
    }
    return words;
}

bool mentions(const std::string &text, const std::string &word) {
    for (size_t at = text.find(word); at != text.npos; at = text.find(word, at + 1)) {
        bool starts = at == 0 || !word_char(text[at - 1]);
        bool ends = at + word.size() == text.size() || !word_char(text[at + word.size()]);
        if (starts && ends) return true;
    }
    return false;
}

struct HelpCase {
    const char *page;
    const char *program;
    const char *plugin; // the plug-in whose help pfrule shows, or null
    std::vector<std::string> args;
};

void PrintTo(const HelpCase &c, std::ostream *os) {
    *os << c.page << " against " << c.program << " " << testing::PrintToString(c.args);
}

class PageCoversHelp : public testing::TestWithParam<HelpCase> {};

TEST_P(PageCoversHelp, EveryOptionIsDocumented) {
    const HelpCase &c = GetParam();
    harness::Run request;
    request.program = harness::bin(c.program);
    request.argv0 = c.program;
    request.args = c.args;
    auto r = harness::run(request);
    ASSERT_EQ(r.status, 0) << c.program << " " << testing::PrintToString(c.args) << ": "
                           << harness::show(r.err);
    auto words = option_words(r.out);
    if (c.plugin) {
        // pfrule prints its own usage before the plug-in's help; its words are its own page's.
        auto host = harness::run(harness::bin(c.program), {"-h"});
        for (const auto &w : option_words(host.out)) words.erase(w);
    }
    ASSERT_FALSE(words.empty()) << "no option words in the help of " << c.program << ": "
                                << harness::show(r.out);
    std::string page = plain_text(harness::read_file(page_path(c.page)));
    for (const auto &w : words)
        EXPECT_TRUE(mentions(page, w)) << c.page << " does not mention " << w << ", which "
                                       << testing::PrintToString(c.args) << " lists";
}

const HelpCase help_cases[] = {
    {"hashvet.1", "hashvet", nullptr, {"--help"}},
    {"unlink.1", "unlink", nullptr, {"--help"}},
    {"ipcview.1", "ipcview", nullptr, {"-h"}},
    {"pfrule.8", "pfrule", nullptr, {"-h"}},
    {"pfx.8", "pfrule", "pfx_tcp", {"-m", "tcp", "-h"}},
    {"pfx.8", "pfrule", "pfx_udp", {"-m", "udp", "-h"}},
    {"pfx.8", "pfrule", "pfx_dscp", {"-m", "dscp", "-h"}},
    {"pfx.8", "pfrule", "pfx_DSCP", {"-j", "DSCP", "-h"}},
    {"pfx.8", "pfrule", "pfx_REJECT", {"-j", "REJECT", "-h"}},
};

INSTANTIATE_TEST_SUITE_P(Pages, PageCoversHelp, testing::ValuesIn(help_cases),
                         [](const testing::TestParamInfo<HelpCase> &info) {
                             std::string name =
                                 info.param.plugin ? info.param.plugin : info.param.program;
                             return name;
                         });

// Every plug-in's help is held against pfx.8 by a case above.
TEST(ManPage, EveryPluginHelpIsCovered) {
    for (auto plugin : suite::plugins)
        EXPECT_TRUE(std::any_of(std::begin(help_cases), std::end(help_cases),
                                [&](const HelpCase &c) { return c.plugin && c.plugin == plugin; }))
            << "the help of " << plugin << " is not held against its page";
}

} // namespace
