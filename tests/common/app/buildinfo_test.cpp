// Build facts: version texts, the text, one-line, stream and XML forms.
#include "common/app/buildinfo.h"

#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <zlib.h>

#include <sstream>
#include <string>

#include "common/xml/xml_message.h"
#include "common/xml/xmldoc.h"

namespace {

// Every ustring field, eleven in all, is compared by expect_same and matched by the 11 keys of
// xmlmess.
ustring buildinfo::*const allfields[] = {
    &buildinfo::app,           &buildinfo::bdate,      &buildinfo::btime,       &buildinfo::appversion,
    &buildinfo::osname,        &buildinfo::osversion,  &buildinfo::processortype, &buildinfo::msgversion,
    &buildinfo::sslversion,    &buildinfo::zlibversion, &buildinfo::lzoversion,
};

void expect_same(const buildinfo& a, const buildinfo& b) {
    // Compares field by field with equal and prints both values on a mismatch.
    for (auto f : allfields) EXPECT_TRUE((a.*f).equal(b.*f)) << (a.*f).tostr() << " / " << (b.*f).tostr();
}

}  // namespace

TEST(BuildInfo, VersionTexts) {
    // 0 has its own text; 3 and -1 are out of range.
    EXPECT_STREQ(buildinfo::get_version(0).tostr(), "NO_VERSION");
    EXPECT_STREQ(buildinfo::get_version(3).tostr(), "VERSION_NOT_SET");
    EXPECT_STREQ(buildinfo::get_version(-1).tostr(), "VERSION_NOT_SET");
    for (int v : {1, 2}) {
        const std::string t = buildinfo::get_version(v).tostr();
        int a, b, c, d;
        char end;
        // Returns 4 only when the trailing %c finds nothing, so the text must end right after the
        // fourth number.
        EXPECT_EQ(sscanf(t.c_str(), "%d.%d.%d-%d%c", &a, &b, &c, &d, &end), 4) << t;
        if (v == 1) {
            EXPECT_EQ(c, 0);
        }
    }
    buildinfo b(ustring("pnoracle"), 0);
    b.setversion(2);
    EXPECT_TRUE(b.appversion.equal(buildinfo::get_version(2)));
}

TEST(BuildInfo, FixedFacts) {
    // Built without an app name, the app field is empty; the other facts are fixed at build time
    // or come from the linked OpenSSL and zlib.
    const buildinfo b(2);
    EXPECT_TRUE(b.app.isempty());
    EXPECT_STREQ(b.osname.tostr(), "Linux");
    EXPECT_STREQ(b.osversion.tostr(), "SLES-64");
    EXPECT_STREQ(b.msgversion.tostr(), "13-10");
    EXPECT_EQ(std::string(b.sslversion.tostr()), std::string("TLSv1   ") + OpenSSL_version(OPENSSL_VERSION));
    EXPECT_STREQ(b.zlibversion.tostr(), zlibVersion());
    EXPECT_STREQ(b.lzoversion.tostr(), "1.08 Jul 12 2002");
    EXPECT_FALSE(b.processortype.isempty());
}

TEST(BuildInfo, InfoHasNineLabelledLines) {
    const buildinfo b(ustring("pnoracle"), 2);
    const std::string info = b.info().tostr();
    // Nine lines, each indented two spaces with labels padded to one column; date and time share a
    // line.
    const std::string expect = std::string("  version:     ") + b.appversion.tostr() + "\n  build date:  " +
                               b.bdate.tostr() + " " + b.btime.tostr() + "\n  msg format:  13-10\n  SSL:         " +
                               b.sslversion.tostr() + "\n  Zlib:        " + b.zlibversion.tostr() +
                               "\n  LZO:         1.08 Jul 12 2002\n  platform:    Linux\n  OS version:  SLES-64\n"
                               "  Processor:   " + b.processortype.tostr() + "\n";
    EXPECT_EQ(info, expect);
}

TEST(BuildInfo, OneLineImage) {
    // The variable fields are set by hand so the whole one-line image can be compared exactly.
    buildinfo b(ustring("x"), 2);
    b.bdate = ustring("Jan  1 2024");
    b.btime = ustring("10:11:12");
    b.sslversion = ustring("TLSv1   S");
    b.zlibversion = ustring("Z");
    b.processortype = ustring("x86_64");
    const std::string expect = std::string("version=") + b.appversion.tostr() +
                               " date=Jan  1 2024 10:11:12 msg=13-10 SSL=TLSv1   S Zlib=Z LZO=1.08 Jul 12 2002"
                               " platform=Linux OS=SLES-64 Processor=x86_64";
    EXPECT_EQ(std::string(b.image().tostr()), expect);
}

// The stream form keeps a null field, embedded newlines and a lone newline, and one record ends
// where the next starts on the same stream.
TEST(BuildInfo, StreamRoundTrip) {
    buildinfo b(ustring("pnoracle"), 2);
    b.osversion = ustring();
    b.app = ustring("two\nlines\n");
    b.btime = ustring("\n");
    std::stringstream ss;
    b.streamto(ss);
    const buildinfo back(ss);
    expect_same(b, back);
    // Several records follow one another on one stream.
    std::stringstream two;
    b.streamto(two);
    buildinfo(2).streamto(two);
    const buildinfo first(two);
    const buildinfo second(two);
    expect_same(b, first);
    expect_same(buildinfo(2), second);
}

TEST(BuildInfo, TruncatedStreamGivesEmptyFields) {
    // The stream ends right after the app field, and the missing fields come back empty instead of
    // failing.
    std::stringstream ss("8\npnoracle\n");
    const buildinfo b(ss);
    EXPECT_STREQ(b.app.tostr(), "pnoracle");
    EXPECT_TRUE(b.lzoversion.isempty());
}

TEST(BuildInfo, XmlForms) {
    // Markup characters in the name are kept through the element and message forms.
    buildinfo b(ustring("pn<oracle>&"), 2);
    xmldoc doc(ustring("root"));
    xmlelement* e = b.xml(&doc);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->getname().tostr(), "build");
    EXPECT_STREQ(e->getattribute("appname").tostr(), "pn<oracle>&");
    EXPECT_STREQ(e->getattribute("lzoversion").tostr(), "1.08 Jul 12 2002");
    expect_same(b, buildinfo(*e));
    doc.getroot().appendchild(*e);
    delete e;

    const xml_messagep m = b.xmlmess();
    EXPECT_STREQ(m->getcommand().tostr(), "build");
    EXPECT_STREQ(m->getstring(ustring("appname")).tostr(), "pn<oracle>&");
    EXPECT_STREQ(m->getstring(ustring("date")).tostr(), b.bdate.tostr());
    EXPECT_STREQ(m->getstring(ustring("msgversion")).tostr(), "13-10");
    // One key per field in allfields.
    EXPECT_EQ(m->keys().size(), 11u);

    xmldoc bare(ustring("root"));
    xmlelement none = bare.createelement("build");
    // An element with no attributes gives an info with every field empty.
    const buildinfo empty(none);
    for (auto f : allfields) EXPECT_TRUE((empty.*f).isempty());
    bare.getroot().appendchild(none);
}
