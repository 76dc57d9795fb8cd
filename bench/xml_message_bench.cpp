// Reading and writing XML messages: a large flat list (about 30 MB, the
// shape of a file listing) and a typical control message, each parsed into
// an xml_message tree and written back, beside RapidXML parsing the same
// text in the same non-destructive mode (the floor for the parse).
//
// BM_xml_message_parse_write is the comparison with the peer: a work order
// of about 1.8 KB (18 elements, 88 attributes) parsed into an xml_message
// and written back to text, against what a user of RapidXML would write
// for the same: parse a copy of the text and print the document into a
// string. Both run in the same iterations (see support/peer.h); x_rapidxml
// is RapidXML's time / ours (above 1: we are faster).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include <rapidxml/rapidxml.hpp>
#include <rapidxml/rapidxml_print.hpp>

#include <iterator>
#include <vector>

#include "common/files/fileref.h"
#include "common/strings/ustring.h"
#include "common/xml/xml_message.h"
#include "support/peer.h"

namespace {

std::string make_large() {
    std::string s = "<?xml version=\"1.0\"?>\n<filelist node=\"backup01\" count=\"200000\">\n";
    char line[256];
    for (int i = 0; i < 200000; ++i) {
        snprintf(line, sizeof line,
                 "  <file id=\"%d\" name=\"datafile_%06d.dbf\" path=\"/u01/oradata/PROD/datafile_%06d.dbf\" "
                 "size=\"%d\" mode=\"rw-r--r--\" type=\"data\"/>\n",
                 i, i, i, 1048576 + i);
        s += line;
    }
    s += "</filelist>\n";
    return s;
}

const std::string& large() {
    static const std::string text = make_large();
    return text;
}

const std::string& control() {
    static const std::string text =
        "<command name=\"backup\" wid=\"1234\" pid=\"42\" cid=\"client-7\" version=\"3.2\">\n"
        "  <option key=\"channels\" value=\"4\"/>\n"
        "  <option key=\"compress\" value=\"yes\"/>\n"
        "  <target db=\"PROD\" path=\"/u01/oradata/PROD\" level=\"1\"/>\n"
        "  <comment>nightly &amp; incremental</comment>\n"
        "</command>\n"
        "<session-ticket id=\"99\" client-id=\"client-7\" path=\"/pool\"/>\n";
    return text;
}

const std::string& workorder() {
    static const std::string text =
        "<workorder wid=\"20240611-0007\" pid=\"pnoracle\" cid=\"client-7.example.net\" version=\"3.2.1\" type=\"backup\" level=\"1\" sessionid=\"88412\" node=\"3\" created=\"133623456780000000\" state=\"ready\">\n"
        "  <target db=\"PROD\" sid=\"PROD1\" home=\"/u01/app/oracle/product/19.0.0/dbhome_1\" user=\"sys\" connect=\"/ as sysdba\" role=\"primary\"/>\n"
        "  <storage server=\"store01.example.net\" port=\"7937\" pool=\"/pool/oracle\" path=\"/backups/PROD/20240611\" encrypt=\"true\" compress=\"lzo\" dedup=\"yes\"/>\n"
        "  <channels count=\"4\" type=\"sbt\" parms=\"ENV=(PN_CHANNEL=%c,PN_WID=20240611-0007)\" maxpiece=\"32G\" filesperset=\"8\"/>\n"
        "  <options retention=\"30\" copies=\"1\" checksum=\"yes\" validate=\"no\" archivelogs=\"all\" deleteinput=\"false\" controlfile=\"autobackup\" spfile=\"yes\"/>\n"
        "  <schedule start=\"133623456000000000\" window=\"14400\" priority=\"5\" retries=\"3\" retrywait=\"300\"/>\n"
        "  <notify mail=\"dba@example.net\" onerror=\"yes\" onsuccess=\"no\" level=\"warning\"/>\n"
        "  <tablespaces>\n"
        "    <tablespace name=\"SYSTEM\" files=\"1\" size=\"1073741824\" mode=\"rw\"/>\n"
        "    <tablespace name=\"SYSAUX\" files=\"1\" size=\"2147483648\" mode=\"rw\"/>\n"
        "    <tablespace name=\"USERS\" files=\"2\" size=\"536870912\" mode=\"rw\"/>\n"
        "    <tablespace name=\"UNDOTBS1\" files=\"1\" size=\"4294967296\" mode=\"rw\"/>\n"
        "    <tablespace name=\"DATA01\" files=\"8\" size=\"68719476736\" mode=\"rw\"/>\n"
        "  </tablespaces>\n"
        "  <exclude pattern=\"*.tmp\" reason=\"scratch &amp; temporary\" owner=\"ops\"/>\n"
        "  <comment>nightly incremental level 1 &amp; all archive logs since the last run, then delete nothing</comment>\n"
        "  <env ORACLE_SID=\"PROD1\" NLS_LANG=\"AMERICAN_AMERICA.AL32UTF8\" TNS_ADMIN=\"/u01/app/oracle/network/admin\" TZ=\"UTC\"/>\n"
        "  <progress interval=\"60\" bytes=\"0\" files=\"0\" pieces=\"0\" percent=\"0\" eta=\"0\" rate=\"0\" phase=\"init\" last=\"0\" stalls=\"0\" warnings=\"0\" errors=\"0\"/>\n"
        "  <agent host=\"db01.example.net\" pid=\"4242\" tid=\"32\" uptime=\"86400\"/>\n"
        "</workorder>\n";
    return text;
}

const std::string& textof(int which) { return which == 0 ? large() : control(); }

void label(benchmark::State& st, const std::string& text) {
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * static_cast<int64_t>(text.size()));
    st.SetLabel(text.size() > 100000 ? "large flat" : "control");
}

void BM_rapidxml_parse(benchmark::State& st) {
    const std::string& text = textof(static_cast<int>(st.range(0)));
    for (auto _ : st) {
        rapidxml::xml_document<char> doc;
        doc.parse<rapidxml::parse_fastest>(const_cast<char*>(text.c_str()));
        benchmark::DoNotOptimize(doc.first_node());
    }
    label(st, text);
}

void BM_xml_message_parse(benchmark::State& st) {
    const std::string& text = textof(static_cast<int>(st.range(0)));
    fileref buf;
    buf.initmem(text.c_str(), text.size() + 1);  // NUL-terminated: read in place
    for (auto _ : st) {
        xml_messagep m(new xml_message(buf, true, true, true, true));
        benchmark::DoNotOptimize(m->children.size());
    }
    label(st, text);
}

void BM_xml_message_write(benchmark::State& st) {
    const std::string& text = textof(static_cast<int>(st.range(0)));
    xml_messagep m(new xml_message(ustring(text.c_str()), true, true, true, false));
    for (auto _ : st) {
        fileref out = m->fimage("\n", true);
        benchmark::DoNotOptimize(out.size());
    }
    label(st, text);
}

void BM_xml_message_parse_write(benchmark::State& st) {
    const std::string& text = workorder();
    fileref buf;
    buf.initmem(text.c_str(), text.size() + 1);  // NUL-terminated: read in place
    std::vector<char> copy;
    size_t written = 0;
    auto ours = [&] {
        xml_messagep m(new xml_message(buf, true, true, true, true));
        fileref out = m->fimage("\n", true);
        written = static_cast<size_t>(out.size());
    };
    auto theirs = [&] {
        copy.assign(text.c_str(), text.c_str() + text.size() + 1);  // RapidXML's default parse writes into the text
        rapidxml::xml_document<char> doc;
        doc.parse<0>(copy.data());
        std::string out;
        rapidxml::print(std::back_inserter(out), doc);
        benchmark::DoNotOptimize(out.data());
    };
    peer::run(st, 20, 1, "ours", "rapidxml", ours, theirs);
    st.SetLabel(std::to_string(text.size()) + " bytes in, " + std::to_string(written) + " out");
}

}  // namespace

BENCHMARK(BM_xml_message_parse_write)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_rapidxml_parse)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_xml_message_parse)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_xml_message_write)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
