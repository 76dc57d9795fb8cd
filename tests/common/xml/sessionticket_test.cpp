// Tests of the plain and the signed session tickets: their XML forms,
// completeness, the fact and validity checks, the text to sign and the
// conversion from signed to plain.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "common/xml/securesessionticket.h"
#include "common/xml/sessionticket.h"
#include "support/ustring_text.h"

namespace {

// This is the clock value the tickets read through setclock, so the time checks are deterministic.
// Tests set it per case, and SetUp resets it to 50000.
epoch_t fakenow = 50000;
epoch_t fakeclock() { return fakenow; }

class TicketTest : public testing::Test {
protected:
    // The fake clock is installed before every test, because both ticket kinds read time through
    // it.
    void SetUp() override {
        fakenow = 50000;
        sessionticket::setclock(fakeclock);
    }
    // TearDown clears the clock set here by passing nullptr.
    void TearDown() override { sessionticket::setclock(nullptr); }

    // Runs fn while gtest captures stderr and returns that text. The ticket classes report parse
    // and check failures there.
    static std::string captured(const std::function<void()>& fn) {
        testing::internal::CaptureStderr();
        fn();
        return testing::internal::GetCapturedStderr();
    }
};

// xml() of a plain ticket begins with this declaration.
const std::string header = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>";

// ---- plain tickets -------------------------------------------------------------
sessionticket plain(const char* perms = "read,backup", bool overtime = false) {
    // Session 42 for client1 on kvn 1000, with a window from 40000 to 60000 that straddles the
    // default clock of 50000.
    return sessionticket(42, cidtype(ustring("client1")), 1000, overtime, blkpath(ustring("/acct/host")),
                         ustring(perms), 40000, 60000);
}

// The attributes are written in a fixed order, and reading the text back restores every field.
TEST_F(TicketTest, PlainXmlOrderAndRoundTrip) {
    sessionticket t = plain();
    EXPECT_EQ(str(t.xml()), header +
                                "\n<session-ticket id=\"42\" client-id=\"client1\" kvn-id=\"1000\" path=\"/acct/host\" "
                                "permissions=\"read,backup\" overtime=\"false\" valid-time-start=\"40000\" "
                                "valid-time-end=\"60000\"/>");

    sessionticket back(t.xml());
    EXPECT_EQ(back.sessionid(), 42u);
    EXPECT_EQ(str(back.clientid().image()), "client1");
    EXPECT_EQ(back.kvnid(), 1000);
    EXPECT_EQ(str(back.path().tostr()), "/acct/host");
    // Read tickets always carry the enabled privilege.
    EXPECT_EQ(back.permissions().level(), static_cast<uint32_t>(PRIV_ENABLED | PRIV_READ | PRIV_BACKUP));
    EXPECT_FALSE(back.allowovertime());
    EXPECT_EQ(back.validstarttime(), 40000);
    EXPECT_EQ(back.validendtime(), 60000);
}

// The root name is matched regardless of case, as "Session-Ticket" shows. "YES" and "1" read as
// true, and other values as false. Empty permissions still give the enabled bit, while an unknown
// name drops the whole list, leaving only that bit.
TEST_F(TicketTest, PlainReading) {
    const struct {
        const char* name;
        const char* overtime;
        const char* permissions;
        bool allowovertime;
        uint32_t level;
    } cases[] = {
        {"YES is true", "YES", "read", true, PRIV_ENABLED | PRIV_READ},
        {"1 is true", "1", "", true, PRIV_ENABLED},
        {"no is false", "no", "readonly,+backup", false, 0x1031},
        {"unknown name gives enabled only", "false", "read,bogus", false, PRIV_ENABLED},
    };
    for (const auto& c : cases) {
        ustring text = ustring::sprintf(
            "<Session-Ticket id=\"7\" client-id=\"c\" kvn-id=\"9\" path=\"/p\" permissions=\"%s\" overtime=\"%s\" "
            "valid-time-start=\"1\" valid-time-end=\"2\"/>",
            c.permissions, c.overtime);
        sessionticket t(text);
        EXPECT_EQ(t.sessionid(), 7u) << c.name;
        EXPECT_EQ(t.allowovertime(), c.allowovertime) << c.name;
        EXPECT_EQ(t.permissions().level(), c.level) << c.name;
    }
}

// Each of the 8 attributes is either left out (spoil 0) or, for the typed ones, given the
// unreadable value "x1" (spoil 1). Both cases must leave session id 0 and report the same
// missing-attribute message naming that attribute.
TEST_F(TicketTest, PlainIncompleteTexts) {
    const char* full[][2] = {{"id", "7"},          {"client-id", "c"},   {"kvn-id", "9"},
                             {"path", "/p"},       {"permissions", "read"}, {"overtime", "true"},
                             {"valid-time-start", "1"}, {"valid-time-end", "2"}};
    // Drop each attribute in turn, and make each typed one unreadable.
    for (int drop = 0; drop < 8; ++drop) {
        for (int spoil = 0; spoil < 2; ++spoil) {
            const char* name = full[drop][0];
            // The typed attributes are id, kvn-id, overtime and the two valid-time values, at
            // indices 0, 2, 5, 6 and 7.
            bool typed = drop == 0 || drop == 2 || drop >= 5;
            if (spoil == 1 && !typed)
                continue;
            std::string text = "<session-ticket";
            for (int i = 0; i < 8; ++i) {
                if (i == drop && spoil == 0)
                    continue;
                text += std::string(" ") + full[i][0] + "=\"" + (i == drop ? "x1" : full[i][1]) + "\"";
            }
            text += "/>";
            std::string err = captured([&] {
                sessionticket t(ustring(text.c_str()));
                EXPECT_EQ(t.sessionid(), 0u) << text;
            });
            std::string want =
                std::string("sessionticket::sessionticket session ticket not complete missing attribute '") + name + "'";
            EXPECT_NE(err.find(want), std::string::npos) << text << "\n" << err;
        }
    }

    // An unterminated tag is reported as badly formed, with the text on the next line. Any root
    // other than session-ticket is reported as a bad name.
    std::string err = captured([] { sessionticket t(ustring("<session-ticket id=\"1\"")); });
    EXPECT_NE(err.find("sessionticket::sessionticket Badly formed xml\n  <session-ticket"), std::string::npos) << err;
    err = captured([] { sessionticket t(ustring("<ticket id=\"1\"/>")); });
    EXPECT_NE(err.find("sessionticket::sessionticket bad name\n  <ticket"), std::string::npos) << err;
}

// isvalid writes a reason only when it returns false, and otherwise leaves why untouched. The
// window is inclusive, so 40000 and 60000 pass while 39999 and 60001 fail. A path with a blank is
// refused. A ticket whose permissions hold only the enabled bit is refused. A kvn mismatch names
// the ticket's id, then the node as kvn@mac.
TEST_F(TicketTest, PlainValidityReasons) {
    // The node is kvn 1000 with a default MAC, which prints as all zeros.
    tkvnid node(1000, tmacaddr());
    const struct {
        const char* name;
        sessionticket ticket;
        epoch_t now;
        const char* reason;  // null: valid
    } cases[] = {
        {"valid", plain(), 50000, nullptr},
        {"start of the window", plain(), 40000, nullptr},
        {"end of the window", plain(), 60000, nullptr},
        {"empty ticket", sessionticket(), 50000, "bad sessionid"},
        {"no client",
         sessionticket(1, cidtype(ustring("")), 1000, false, blkpath(ustring("/p")), ustring("read"), 0, 60000), 50000,
         "bad clientid"},
        {"no path", sessionticket(1, cidtype(ustring("c")), 1000, false, blkpath(), ustring("read"), 0, 60000), 50000,
         "bad path"},
        {"illegal path",
         sessionticket(1, cidtype(ustring("c")), 1000, false, blkpath(ustring("/a b")), ustring("read"), 0, 60000),
         50000, "bad path"},
        {"no privileges", plain(""), 50000, "bad permissions"},
        {"before the window", plain(), 39999, "bad start time"},
        {"after the window", plain(), 60001, "bad end time"},
        {"other node",
         sessionticket(1, cidtype(ustring("c")), 999, false, blkpath(ustring("/p")), ustring("read"), 0, 60000), 50000,
         "bad kvnid 999 != 1000@00:00:00:00:00:00"},
    };
    for (const auto& c : cases) {
        fakenow = c.now;
        // The sentinel text shows whether isvalid wrote to why.
        ustring why("untouched");
        bool ok = c.ticket.isvalid(node, why);
        EXPECT_EQ(ok, c.reason == nullptr) << c.name;
        EXPECT_EQ(str(why), c.reason == nullptr ? "untouched" : c.reason) << c.name;
    }
}

// iscurrent is false once the clock reaches the end time, unless overtime is allowed, although
// isvalid still accepts that same instant. makehash hashes the given text followed by the key's 20
// data bytes, so an empty text hashes just the key.
TEST_F(TicketTest, PlainCurrentAndHash) {
    fakenow = 59999;
    EXPECT_TRUE(plain().iscurrent());
    fakenow = 60000;
    EXPECT_FALSE(plain("read", false).iscurrent());
    EXPECT_TRUE(plain("read", true).iscurrent());

    hashcode key("k", 1);
    EXPECT_EQ(plain().makehash(ustring(), key), hashcode(reinterpret_cast<const char*>(key.data), 20));
    std::string both = std::string("abc") + std::string(reinterpret_cast<const char*>(key.data), 20);
    EXPECT_EQ(plain().makehash(ustring("abc"), key), hashcode(both.data(), both.size()));
}

// ---- signed tickets -----------------------------------------------------------------
securesessionticket secure(uint32_t version = 2, const char* perms = "read", time_t start = 40000,
                           time_t end = 60000, const char* sign = "SIG") {
    // The fields are version, serial 77, client, client and server IP, the window, payload version
    // 1, session id 123456789012345, kvn 1000, path, permissions, overtime true, then signer,
    // signature, key id, algorithm, key size and hash name.
    return securesessionticket(version, 77, cidtype(ustring("client1")), ustring("10.0.0.1"), ustring("10.0.0.2"),
                               start, end, 1, 123456789012345ul, 1000, blkpath(ustring("/acct/host")), ustring(perms),
                               true, ustring("signer"), ustring(sign), ustring("key1"), ustring("RSA"),
                               ustring("2048"), ustring("SHA256"));
}

// xml(true) leaves out the declaration and indents by two blanks. Unlike a plain ticket, the read
// privileges come back without the enabled bit.
TEST_F(TicketTest, SignedXmlRoundTrip) {
    securesessionticket t = secure();
    ASSERT_TRUE(t.isxmlvalid());
    EXPECT_EQ(str(t.xml(true)),
              "\n<secure_st_connection version=\"2\">"
              "\n  <session_ticket client_id=\"client1\" client_ip=\"10.0.0.1\" serial_number=\"77\" "
              "server_ip=\"10.0.0.2\" valid_time_end=\"60000\" valid_time_start=\"40000\"/>"
              "\n  <payload>"
              "\n    <plenor_payload kvn_id=\"1000\" id=\"123456789012345\" overtime=\"true\" path=\"/acct/host\" "
              "permissions=\"read\" version=\"1\"/>"
              "\n  </payload>"
              "\n  <signatures>"
              "\n    <signature_metadata signer_id=\"signer\" signature=\"SIG\" auth_key_id=\"key1\" "
              "auth_algorithm=\"RSA\" auth_key_size=\"2048\" hash_algorithm=\"SHA256\"/>"
              "\n  </signatures>"
              "\n</secure_st_connection>");

    // Both forms, with and without the declaration, must parse back to the same ticket and the
    // same output.
    for (bool noheader : {false, true}) {
        securesessionticket back(t.xml(noheader));
        EXPECT_TRUE(back.isxmlvalid());
        EXPECT_TRUE(back.isvalid(tkvnid(1000, tmacaddr())));
        EXPECT_EQ(back.getversion(), 2u);
        EXPECT_EQ(back.getserialnumber(), 77u);
        EXPECT_EQ(str(back.getclientid().image()), "client1");
        EXPECT_EQ(back.getsessionid(), 123456789012345ul);
        EXPECT_EQ(back.getkvnid(), 1000);
        EXPECT_EQ(str(back.getpath().tostr()), "/acct/host");
        EXPECT_EQ(back.getprivileges().level(), static_cast<uint32_t>(PRIV_READ));
        EXPECT_TRUE(back.getallowovertime());
        EXPECT_EQ(back.getvalidstarttime(), 40000);
        EXPECT_EQ(back.getvalidendtime(), 60000);
        EXPECT_EQ(str(back.getsignature()), "SIG");
        EXPECT_EQ(str(back.xml(true)), str(t.xml(true)));
    }
}

TEST_F(TicketTest, SignedIncompleteTexts) {
    std::string full = str(secure().xml(true));
    // Removes the first occurrence of piece. The EXPECT_NE fails a row whose piece is no longer in
    // the text, so that row cannot pass vacuously.
    auto without = [&](const std::string& piece) {
        std::string s = full;
        size_t at = s.find(piece);
        EXPECT_NE(at, std::string::npos) << piece;
        s.erase(at, piece.size());
        return s;
    };
    // A missing attribute of a nested element is reported by element_complete. A missing root
    // version, a missing signatures element, a wrong root and broken XML are reported by the
    // constructor.
    const struct {
        const char* name;
        std::string text;
        const char* line;
    } cases[] = {
        {"no signature key size", without(" auth_key_size=\"2048\""),
         "securesessionticket::element_complete auth_key_size attribute is missing"},
        {"no serial number", without(" serial_number=\"77\""),
         "securesessionticket::element_complete serial_number attribute is missing"},
        {"no payload id", without(" id=\"123456789012345\""),
         "securesessionticket::element_complete id attribute is missing"},
        {"no root version", without(" version=\"2\""),
         "securesessionticket::securesessionticket version attribute is missing"},
        {"no signatures", without(full.substr(full.find("\n  <signatures>"),
                                              full.find("\n</secure") - full.find("\n  <signatures>"))),
         "securesessionticket::securesessionticket signatures element is missing"},
        {"other root", "<connection version=\"2\" />",
         "securesessionticket::securesessionticket root element is connection not secure_st_connection"},
        {"not XML", "<secure_st_connection version=\"2\"><payload>",
         "securesessionticket::securesessionticket invalid xml=<secure_st_connection"},
    };
    // Every broken text must fail both isxmlvalid and isvalid and write its own line.
    for (const auto& c : cases) {
        std::string err = captured([&] {
            securesessionticket t(ustring(c.text.c_str()));
            EXPECT_FALSE(t.isxmlvalid()) << c.name;
            EXPECT_FALSE(t.isvalid(tkvnid(1000, tmacaddr()))) << c.name;
        });
        EXPECT_NE(err.find(c.line), std::string::npos) << c.name << "\n" << err;
    }
}

// XML is UTF-8: other bytes could not be written back as they came, so a
// ticket holding them is not accepted.
TEST_F(TicketTest, SignedTextThatIsNotUtf8IsRefused) {
    std::string text = str(secure().xml(true));
    // "signer_id=\"" is 11 characters, so +12 puts the byte after the first character of the
    // value.
    size_t at = text.find("signer_id=\"") + 12;
    text.insert(at, "\xff");
    std::string err = captured([&] { EXPECT_FALSE(securesessionticket(ustring(text.c_str())).isxmlvalid()); });
    EXPECT_NE(err.find("securesessionticket::securesessionticket text is not UTF-8"), std::string::npos) << err;
}

// The root and payload tag names are upper-cased in both opening and closing tags, and the ticket
// must still parse. Each replacement is repeated until no lower-case occurrence is left.
TEST_F(TicketTest, SignedNamesIgnoreCase) {
    std::string text = str(secure().xml(false));
    for (const char* from : {"secure_st_connection", "payload>", "<payload"}) {
        size_t at;
        while ((at = text.find(from)) != std::string::npos) {
            std::string up = from;
            for (char& ch : up)
                if (ch >= 'a' && ch <= 'z')
                    ch = static_cast<char>(ch - 'a' + 'A');
            text.replace(at, up.size(), up);
        }
    }
    securesessionticket t(ustring(text.c_str()));
    EXPECT_TRUE(t.isxmlvalid()) << text;
    EXPECT_TRUE(t.isvalid(tkvnid(1000, tmacaddr())));
}

// check refuses version 3, empty permissions, an end before the start and a start later than the
// clock. A window that has already ended passes, as 1000 to 4600 does at 50000.
TEST_F(TicketTest, SignedFactChecks) {
    const struct {
        const char* name;
        securesessionticket ticket;
        const char* line;  // null: passes
    } cases[] = {
        {"good", secure(), nullptr},
        {"window already over", secure(2, "read", 1000, 4600), nullptr},
        {"version 3", secure(3), "securesessionticket::isvalid bad session ticket version"},
        {"no permissions", secure(2, ""), "securesessionticket::isvalid bad permissions"},
        {"end before start", secure(2, "read", 5000, 4000), "securesessionticket::isvalid bad end time"},
        {"start in the future", secure(2, "read", 50001, 60000), "securesessionticket::isvalid bad start time"},
    };
    for (const auto& c : cases) {
        // Read back from text: a complete text with bad facts is still well
        // formed.
        std::string err = captured([&] {
            securesessionticket back(c.ticket.xml(false));
            EXPECT_TRUE(back.isxmlvalid()) << c.name;
            EXPECT_EQ(back.check(), c.line == nullptr) << c.name;
            EXPECT_EQ(back.isvalid(tkvnid(1000, tmacaddr())), c.line == nullptr) << c.name;
        });
        if (c.line != nullptr) {
            EXPECT_NE(err.find(c.line), std::string::npos) << c.name << "\n" << err;
            // Built directly from fields, a ticket with bad facts is not xml-valid, even though
            // its text reads back as well formed.
            EXPECT_FALSE(c.ticket.isxmlvalid()) << c.name;
        }
    }
    // A node with another kvn is refused, and the message names the node first, then the ticket's
    // kvn.
    std::string err = captured([] { EXPECT_FALSE(secure().isvalid(tkvnid(1001, tmacaddr()))); });
    EXPECT_NE(err.find("securesessionticket::isvalid bad kvnid 1001@00:00:00:00:00:00 does not match 1000"),
              std::string::npos)
        << err;
}

TEST_F(TicketTest, TextToSign) {
    // The text to sign has no line breaks or indentation, leaves out the root's version and the
    // signatures element, and keeps the session_ticket and payload elements.
    const std::string base = str(secure().getsessionticket2sign());
    EXPECT_EQ(base,
              "<secure_st_connection><session_ticket client_id=\"client1\" client_ip=\"10.0.0.1\" "
              "serial_number=\"77\" server_ip=\"10.0.0.2\" valid_time_end=\"60000\" valid_time_start=\"40000\"/>"
              "<payload><plenor_payload kvn_id=\"1000\" id=\"123456789012345\" overtime=\"true\" "
              "path=\"/acct/host\" permissions=\"read\" version=\"1\"/></payload></secure_st_connection>");
    // Signature attributes and the root's version are not covered.
    EXPECT_EQ(str(secure(2, "read", 40000, 60000, "OTHER").getsessionticket2sign()), base);
    EXPECT_EQ(str(secure(3).getsessionticket2sign()), base);
    // Session and payload attributes are.
    EXPECT_NE(str(secure(2, "read", 40000, 60001).getsessionticket2sign()), base);
    EXPECT_NE(str(secure(2, "read,backup").getsessionticket2sign()), base);

    // Blanks inside values stay; only line ends and indentation go.
    securesessionticket spaced(2, 1, cidtype(ustring("c  d")), ustring("a"), ustring("b"), 1, 2, 1, 5, 6,
                               blkpath(ustring("/p")), ustring("read"), false, ustring(), ustring(), ustring(),
                               ustring(), ustring(), ustring());
    EXPECT_NE(str(spaced.getsessionticket2sign()).find("client_id=\"c  d\""), std::string::npos);
}

TEST_F(TicketTest, ConversionStartsTheWindowNowUnlessItHasEnded) {
    // The window's length is kept and its start moved to our own clock, so
    // a skew between the issuer's clock and ours does not matter.
    struct row {
        const char* name;
        time_t start, end;
        time_t wantstart, wantend;
    };
    // When the end has not passed, the start moves to the clock and the length is kept: 40000 to
    // 60000 at clock 50000 becomes 50000 to 70000, and 49000 to 50000 becomes 50000 to 51000. An
    // end before the clock, even 49999, is kept as it is.
    const row rows[] = {
        {"current", 40000, 60000, 50000, 70000},
        {"not yet begun", 52000, 55000, 50000, 53000},
        {"ends now", 49000, 50000, 50000, 51000},
        {"ended", 1000, 4600, 1000, 4600},
        {"ended a second ago", 40000, 49999, 40000, 49999},
    };
    fakenow = 50000;
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        sessionticket p = secure(2, "read", r.start, r.end).convert2sessionticket();
        EXPECT_EQ(p.validstarttime(), r.wantstart);
        EXPECT_EQ(p.validendtime(), r.wantend);
    }
}

// The plain session id is taken from the payload id, not from serial 77. The read privileges gain
// the enabled bit.
TEST_F(TicketTest, ConversionKeepsTheFactsAndAnEndedWindow) {
    fakenow = 50000;
    sessionticket p = secure(2, "read", 1000, 4600).convert2sessionticket();
    EXPECT_EQ(p.sessionid(), 123456789012345ul);
    EXPECT_EQ(str(p.clientid().image()), "client1");
    EXPECT_EQ(p.kvnid(), 1000);
    EXPECT_TRUE(p.allowovertime());
    EXPECT_EQ(str(p.path().tostr()), "/acct/host");
    EXPECT_EQ(p.permissions().level(), static_cast<uint32_t>(PRIV_ENABLED | PRIV_READ));
    EXPECT_EQ(p.validstarttime(), 1000);
    EXPECT_EQ(p.validendtime(), 4600);
    // An expired signed ticket does not become a current plain one.
    ustring why;
    EXPECT_FALSE(p.isvalid(tkvnid(1000, tmacaddr()), why));
    EXPECT_EQ(str(why), "bad end time");
}

// Names are comma-separated and matched regardless of case. "+" adds and "-" removes, and order
// matters: "admin,-delete" and "-delete,admin" give different levels. A text whose only name is a
// removal, or that holds an unknown name, reads as 0.
TEST(Privilege, Names) {
    const struct {
        const char* text;
        uint32_t level;
    } cases[] = {
        {"readonly,+backup", 0x1031}, {"admin,-delete", 0x10F9}, {"-delete,admin", 0x11F9},
        {"-superuser", 0},            {"read,bogus", 0},         {"READ", PRIV_READ},
        {"", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(privilege(ustring(c.text)).level(), c.level) << c.text;
    EXPECT_EQ(str(privilege(0x11F9).image()), "enabled,create,read,backup,access,move,delete,noticketrequired");
    // Some levels write an empty image.
    EXPECT_EQ(str(privilege(0x2).image()), "");
}

// "superuser" reads back as every bit, so a set with the superuser bit but
// not every bit must name what it lacks, or a round trip widens it.
TEST(Privilege, EveryTextSetReadsBackAsItself) {
    const uint32_t all = PRIV_LEVEL_SUPER_USER;
    EXPECT_EQ(str(privilege(all & ~PRIV_DELETE).image()), "superuser,-delete");
    EXPECT_EQ(privilege(ustring("superuser,-delete")).level(), all & ~PRIV_DELETE);
    // Every named bit but the superuser bit itself can be taken away alone.
    for (uint32_t bit = 1; bit <= PRIV_OPT2; bit <<= 1) {
        if (bit == PRIV_PARENT || bit == PRIV_SUPER_USER)
            continue;
        privilege x(all & ~bit);
        EXPECT_EQ(privilege(x.image()).level(), x.level()) << std::hex << bit << " " << str(x.image());
    }
    // These include contradictory lists, which must still read back as the level they produced.
    for (const char* text : {"superuser", "superuser,-read,-delete,-opt2", "admin,-delete", "readonly,+backup", "",
                             "superuser,-superuser,read", "-delete,superuser,-enabled"}) {
        privilege x{ustring(text)};
        EXPECT_EQ(privilege(x.image()).level(), x.level()) << text << " -> " << str(x.image());
    }
}

// Both ticket kinds keep a superuser level with removals through XML, whatever the order of the
// removals.
TEST_F(TicketTest, TicketsKeepANarrowedSuperuser) {
    const uint32_t narrowed = PRIV_LEVEL_SUPER_USER & ~(PRIV_DELETE | PRIV_MOVE);
    securesessionticket back(secure(2, "superuser,-delete,-move").xml(true));
    EXPECT_EQ(back.getprivileges().level(), narrowed);
    sessionticket plainback(plain("superuser,-move,-delete").xml());
    EXPECT_EQ(plainback.permissions().level(), narrowed);
}

// Backslash and colon become '/', a leading '/' is added and a trailing one dropped, so "/" alone
// becomes empty. A blank, '@', '~' or a lone high byte makes a path illegal, while a valid UTF-8
// two-byte sequence is legal.
TEST(BlkPath, NormalFormAndLegality) {
    EXPECT_EQ(str(blkpath(ustring("a\\b:c/")).tostr()), "/a/b/c");
    EXPECT_EQ(str(blkpath(ustring("/")).tostr()), "");
    const struct {
        const char* text;
        bool legal;
    } cases[] = {
        {"/a-b/c.d_e/F9", true}, {"/a b", false}, {"/a@b", false}, {"/a~b", false}, {"/caf\xC3\xA9", true},
        {"/caf\xE9", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(blkpath(ustring(c.text)).isLegal(), c.legal) << c.text;
}

}  // namespace
