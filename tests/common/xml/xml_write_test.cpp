#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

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

// A parsed element has no map mutex: writers hold it as readers, and a
// change waits for them before it makes the mutex, after which writers
// lock it. Every image shows the element either without or with the
// changing attribute, never a chain caught half-linked.
TEST(XmlWrite, WritersAndChangesOfOneElementKeepApart) {
    const ustring text("<order a=\"1\" b=\"2\" c=\"3\" d=\"4\"><item x=\"1\"/></order>");
    xml_messagep m(new xml_message(text, true, true, true, false));
    const std::string without = str(m->simage("", false));
    xml_messagep probe(new xml_message(text, true, true, true, false));
    probe->enter("z", "9");
    const std::string with = str(probe->simage("", false));
    ASSERT_NE(without, with);

    std::atomic<int> writes{0};
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 3000; ++i) {
                const std::string image = str(m->simage("", false));
                if (image != without && image != with) ++bad;
                ++writes;
            }
        });
    }
    threads.emplace_back([&] {
        while (writes < 100) std::this_thread::yield();
        for (int i = 0; i < 1000; ++i) {
            m->enter("z", "9");
            m->remove("z");
        }
    });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(str(m->simage("", false)), without);
}
