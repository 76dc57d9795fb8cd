// Reading and writing XML messages: a large flat list (about 30 MB, the
// shape of a file listing) and a typical control message, each parsed into
// an xml_message tree and written back, beside RapidXML parsing the same
// text in the same non-destructive mode (the floor for the parse).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include <rapidxml/rapidxml.hpp>

#include "common/files/fileref.h"
#include "common/strings/ustring.h"
#include "common/xml/xml_message.h"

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

}  // namespace

BENCHMARK(BM_rapidxml_parse)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_xml_message_parse)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_xml_message_write)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
