// The browse answer as the command-line mode prints it: columns from the
// answer's header or from the first item, widths in characters, entities
// decoded, the XML form, and no items at all.
#include "pnclient/cli_man.h"

#include <gtest/gtest.h>

#include "support/ustring_text.h"

namespace {

// Wraps the text in a scratch message named x; the bool that parse returns is not checked here, so
// malformed text shows up as missing children.
xml_messagep parse(const char* text) {
    xml_messagep x(new xml_message(ustring("x")));
    x->parse(ustring(text));
    return x;
}

// The parsed root's children, in document order, stand for the browse items.
ortle::vector<xml_messagep> items_of(const char* text) { return parse(text)->children; }

TEST(CliBrowse, TableFromTheHeaderInColumnOrder) {
    // Columns are listed out of order: the printed table follows the order attribute, so Database
    // comes first.
    const xml_messagep header = parse(
        "<header><column order=\"2\" xmltag=\"size\" name=\"Size\"/>"
        "<column order=\"1\" xmltag=\"name\" name=\"Database\"/></header>");
    // Each cell is two spaces, the value right-aligned to the column width, then two spaces; the
    // rule row is one space, width plus two dashes, one space, e.g. 10 dashes for Database.
    const ortle::vector<xml_messagep> items =
        items_of("<x><db name=\"ORCL\" size=\"12\"/><db name=\"A&amp;amp;B\" size=\"123456\"/></x>");
    // Widths: "Database" 8, "Size" widened to 6 by its longest value; a
    // value is decoded once when read and once more when printed.
    EXPECT_EQ(str(cli_man::browse_response_text(ustring("/"), header, items, false)),
              "  Database      Size  \n"
              " ----------  -------- \n"
              "      ORCL        12  \n"
              "       A&B    123456  \n");
}

// Only the first item's attributes make columns, so other on the second item is not printed; sid
// widens to 6 for LONGER.
TEST(CliBrowse, WithoutHeaderTheFirstItemNamesTheColumns) {
    const ortle::vector<xml_messagep> items = items_of("<x><db sid=\"A\"/><db sid=\"LONGER\" other=\"x\"/></x>");
    EXPECT_EQ(str(cli_man::browse_response_text(ustring(""), xml_messagep(), items, false)),
              "     sid  \n"
              " -------- \n"
              "       A  \n"
              "  LONGER  \n");
}

TEST(CliBrowse, MultiByteLabelKeepsTheColumnAligned) {
    // Three characters in six bytes: the format widens by three.
    const ustring label("\xc3\xa4\xc3\xb6\xc3\xbc");
    EXPECT_EQ(str(cli_man::fix_padding_for_unicode_strings(ustring("  %3s  "), label, 3)), "  %6s  ");
    // An ASCII value leaves the format as it was.
    EXPECT_EQ(str(cli_man::fix_padding_for_unicode_strings(ustring("  %5s  "), ustring("abc"), 5)), "  %5s  ");
    // The label is three characters wide, so the value ab pads to three and the rule has five
    // dashes.
    const xml_messagep header = parse("<header><column order=\"1\" xmltag=\"n\" name=\"\xc3\xa4\xc3\xb6\xc3\xbc\"/></header>");
    EXPECT_EQ(str(cli_man::browse_response_text(ustring(""), header, items_of("<x><i n=\"ab\"/></x>"), false)),
              "  \xc3\xa4\xc3\xb6\xc3\xbc  \n"
              " ----- \n"
              "   ab  \n");
}

TEST(CliBrowse, XmlFormAndNoItems) {
    const ortle::vector<xml_messagep> items = items_of("<x><db name=\"ORCL\" extra=\"y\"/></x>");
    const xml_messagep header = parse("<header><column order=\"1\" xmltag=\"name\" name=\"Database\"/></header>");
    // The XML form is a browse element carrying the path, with each item keeping only the header's
    // attributes, so extra is dropped.
    const std::string text = str(cli_man::browse_response_text(ustring("/top"), header, items, true));
    EXPECT_NE(text.find("<browse path=\"/top\">"), std::string::npos) << text;
    EXPECT_NE(text.find("<db name=\"ORCL\" />"), std::string::npos) << text;
    EXPECT_EQ(text.find("extra"), std::string::npos) << text;
    // With no items the XML form is the empty string, not an empty browse element.
    EXPECT_EQ(str(cli_man::browse_response_text(ustring("/top"), header, ortle::vector<xml_messagep>(), true)), "");
}

TEST(CliBrowse, ColumnWhoseTagIsNoXmlNameIsSkipped) {
    // The tags are the engine's, entity-decoded: one that is no XML name
    // would write its markup into the printed rows.
    const ortle::vector<xml_messagep> items = items_of("<x><file name=\"a\" size=\"1\"/></x>");
    // The bad tags are markup, an entity, a leading digit, hyphen or dot, and a space.
    for (const char* tag : {"x/&gt;&lt;evil/&gt;&lt;y", "a&amp;b", "1size", "-a", ".a", "a b"}) {
        const std::string text = std::string("<header><column order=\"1\" xmltag=\"name\" name=\"Name\"/>") +
                                 "<column order=\"2\" xmltag=\"" + tag + "\" name=\"Bad\"/>" +
                                 "<column order=\"3\" xmltag=\"size\" name=\"Size\"/></header>";
        const xml_messagep header = parse(text.c_str());
        const std::string xml = str(cli_man::browse_response_text(ustring("/"), header, items, true));
        // The bad column is dropped while name and size survive, and no injected markup appears.
        EXPECT_NE(xml.find("<file name=\"a\" size=\"1\" />"), std::string::npos) << tag << "\n" << xml;
        EXPECT_EQ(xml.find("evil"), std::string::npos) << tag;
        xml_messagep back(new xml_message(ustring("browse")));
        // The output must parse back and hold exactly the one item.
        ASSERT_TRUE(back->parse(ustring(xml.c_str()))) << xml;
        EXPECT_EQ(back->children.size(), 1u) << xml;
        // The text table drops the bad column too.
        EXPECT_EQ(str(cli_man::browse_response_text(ustring("/"), header, items, false)),
                  "  Name    Size  \n"
                  " ------  ------ \n"
                  "     a       1  \n")
            << tag;
    }
}

TEST(CliBrowse, EntityDecoding) {
    const struct {
        const char* in;
        const char* out;
    } rows[] = {
        {"a&amp;b", "a&b"}, {"&lt;x&gt;", "<x>"}, {"no end &amp", "no end &amp"}, {"", ""}, {"plain", "plain"},
    };
    // A bare &amp with no semicolon stays literal; empty input stays empty.
    for (const auto& r : rows) EXPECT_EQ(str(cli_man::decode_entities(ustring(r.in))), r.out) << r.in;
}

}  // namespace
