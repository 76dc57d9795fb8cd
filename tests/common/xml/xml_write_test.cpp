#include <gtest/gtest.h>

#include <string>

#include "common/log/debug.h"
#include "common/files/fileref.h"
#include "support/ustring_text.h"
#include "common/strings/ustring.h"
#include "common/xml/xml_message.h"

namespace {

xml_messagep element(const char* name) { return xml_messagep(new xml_message(ustring(name))); }

void settext(const xml_messagep& m, const std::string& t) {
    fileref f;
    f.initmem(t.data(), t.size());
    m->value = f;
}

// msg type="t" name="a&b" id="7" with the children item (x="1"), empty and
// note (text "hi"). "name" and "id" share a bucket, so the later entry
// comes first; "type" lies in a lower bucket.
xml_messagep fixedtree() {
    xml_messagep m = element("msg");
    m->enter("id", 7);
    m->enter("name", "a&b");
    m->enter("type", "t");
    xml_messagep item = element("item");
    item->enter("x", "1");
    m->children.push_back(item);
    m->children.push_back(element("empty"));
    xml_messagep note = element("note");
    settext(note, "hi");
    m->children.push_back(note);
    return m;
}

}  // namespace

TEST(XmlWrite, FixedTreeExactBytes) {
    xml_messagep m = fixedtree();
    EXPECT_EQ(str(m->simage("\n", true)),
              "<msg type=\"t\" name=\"a&amp;b\" id=\"7\">\n"
              "  <item x=\"1\" />\n"
              "  <empty />\n"
              "  <note>hi</note>\n"
              "</msg>\n");
    EXPECT_EQ(str(m->simage("\n", false)),
              "<msg type=\"t\" name=\"a&amp;b\" id=\"7\">\n"
              "<item x=\"1\" />\n"
              "<empty />\n"
              "<note>hi</note>\n"
              "</msg>\n");
    EXPECT_EQ(str(m->simage("", false)),
              "<msg type=\"t\" name=\"a&amp;b\" id=\"7\"><item x=\"1\" /><empty /><note>hi</note></msg>");
    // fimage and simage give the same bytes.
    EXPECT_EQ(text(m->fimage("\n", true)), str(m->simage("\n", true)));
}

TEST(XmlWrite, ValuesAreWrittenAsStored) {
    struct row {
        const char* name;
        const char* stored;  // entered raw
        const char* written;
    };
    const row rows[] = {
        {"empty value", "", "<e k=\"\" />"},
        {"own quotes", "\"q\"", "<e k=\"q\" />"},
        {"escaped stays escaped", "&lt;x&gt;", "<e k=\"&lt;x&gt;\" />"},
        {"plain", "v", "<e k=\"v\" />"},
    };
    for (const row& r : rows) {
        xml_messagep m = element("e");
        m->assoc::enter("k", r.stored);
        EXPECT_EQ(str(m->simage("", false)), r.written) << r.name;
    }
}

TEST(XmlWrite, EmptyAndOpenForms) {
    xml_messagep m = element("name");
    EXPECT_EQ(str(m->simage("\n", true)), "<name />\n");

    // A text buffer that exists but is empty counts as no text.
    settext(m, "");
    EXPECT_EQ(str(m->simage("\n", true)), "<name />\n");

    // Text and children: children first, then the text, unindented.
    xml_messagep p = element("p");
    p->children.push_back(element("c"));
    settext(p, "t");
    EXPECT_EQ(str(p->simage("\n", true)), "<p>\n  <c />\nt</p>\n");

    // A null child is skipped.
    p->children.push_back(xml_messagep());
    EXPECT_EQ(str(p->simage("", false)), "<p><c />t</p>");
}

TEST(XmlWrite, WithoutChildren) {
    xml_messagep p = element("p");
    p->children.push_back(element("c"));
    EXPECT_EQ(text(p->image(false, "", "\n", true)), "<p />\n");
    // With text the element is opened, and then its children are written.
    settext(p, "t");
    EXPECT_EQ(text(p->image(false, "", "\n", true)), "<p>\n  <c />\nt</p>\n");
}

TEST(XmlWrite, AppendsToABufferAndRefusesNull) {
    fileref res;
    res.initlist(16, true);
    res.append("head:");
    element("a")->appendimage(res, true, "    ", "|", true);
    element("b")->appendimage(res, true, "    ", "|", false);
    EXPECT_EQ(text(res), "head:    <a />|<b />|");

    fileref none;
    const int errors = debug::errors();
    EXPECT_EQ(element("a")->appendimage(none, true, "", "", false), 0);
    EXPECT_TRUE(none.isnull());
    EXPECT_GT(debug::errors(), errors);
}

TEST(XmlWrite, LargeTreeOutgrowsTheEstimate) {
    // Text set behind the size estimate's back must still be written whole.
    xml_messagep m = element("list");
    std::string big(200000, 'x');
    for (int i = 0; i < 3; ++i) {
        xml_messagep c = element("v");
        settext(c, big);
        m->children.push_back(c);
    }
    std::string out = str(m->simage("", false));
    EXPECT_EQ(out.size(), std::string("<list></list>").size() + 3 * (big.size() + std::string("<v></v>").size()));
    EXPECT_EQ(out.substr(out.size() - 15), "xxxx</v></list>");
}
