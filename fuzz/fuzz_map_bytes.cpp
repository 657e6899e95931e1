// Random bytes mapped with fixed grammars that together use every element kind, every offset option, both
// orders, floating structures, every length form, masks, alignment and Lua hooks (custom elements and
// script elements). The first input byte picks the grammar; the results are exported as text and XML and,
// for odd inputs, dumped. A mapping must end (-timeout) within its memory (-rss_limit_mb) whatever the bytes
// say, and every record is released (LeakSanitizer).
#include "fuzz_mapping.h"

#include <stdint.h>

namespace {

const char* const kGrammars[] = {
    // Records with lengths from fields, expressions, "prev.", repeat counts, masks and fixed values.
    R"(<?xml version="1.0" encoding="UTF-8"?>
<ufwb version="1.12"><grammar name="records" start="File">
  <structure name="File" id="1" length="remaining" endian="little">
    <number name="count" id="2" type="integer" length="2"/>
    <number name="flags" id="3" type="integer" length="1" display="binary">
      <mask name="low" value="0x0F"><fixedvalue name="one" value="1"/></mask>
      <mask name="high" value="0xF0"/>
    </number>
    <structure name="Record" id="4" repeat="id:2" repeatmax="unlimited" length="size + 1">
      <number name="size" id="5" type="integer" length="1"/>
      <binary name="body" id="6" length="remaining"/>
    </structure>
    <structure name="Named" id="7" length="this.n" repeatmin="0" repeatmax="4">
      <number name="n" id="8" type="integer" length="1" minval="1" maxval="40"/>
      <string name="text" id="9" type="zero-terminated" encoding="UTF-8"/>
    </structure>
    <structure name="Prev" id="10" length="prev.size" repeatmin="0">
      <number name="v" id="11" type="integer" length="4" endian="big" valueexpression="v * 2 + 1"/>
      <number name="f" id="12" type="float" length="4"/>
    </structure>
    <string name="pascal" id="13" type="pascal" length="actual" encoding="UTF-16LE"/>
    <string name="line" id="14" type="delimiter-terminated" delimiter="0D 0A" repeatmax="3"/>
    <string name="fixed" id="15" type="fixed-length" length="3" fixedval="abc"/>
    <binary name="bits" id="16" length="5" lengthunit="bit" repeatmax="7"/>
    <number name="dyn" id="17" type="integer" length="12" lengthunit="bit" endian="dynamic" signed="yes"/>
    <binary name="rest" id="18" length="remaining"/>
  </structure>
</grammar></ufwb>)",
    // Offsets of every kind: relative to themselves, to another element, to nothing, with additional
    // offsets, sizes, null references and cycles.
    R"(<?xml version="1.0" encoding="UTF-8"?>
<ufwb version="1.12"><grammar name="offsets" start="File">
  <structure name="Node" id="20" endian="big">
    <number name="tag" id="21" type="integer" length="1"/>
    <offset name="next" id="22" length="2" references="id:20" follownullreference="no"/>
    <offset name="other" id="23" length="1" references="id:20" relative-to="id:23" additional="-1"/>
  </structure>
  <structure name="Blob" id="30">
    <binary name="data" id="31" length="remaining"/>
  </structure>
  <structure name="File" id="40" length="remaining">
    <number name="size" id="41" type="integer" length="1"/>
    <offset name="first" id="42" length="4" endian="little" references="id:20" relative-to="id:41"/>
    <offset name="blob" id="43" length="1" references="id:30" referenced-size="id:41" additional="2"/>
    <offset name="wide" id="44" length="8" references="id:30" valueexpression="wide + size"/>
    <structure name="Many" id="45" repeatmax="unlimited" alignment="4">
      <offset name="p" id="46" length="1" references="id:20"/>
      <offset name="q" id="47" length="1" references="id:20"/>
    </structure>
  </structure>
</grammar></ufwb>)",
    // Variable order, floating structures of a building block, structure references, alignment elements.
    R"(<?xml version="1.0" encoding="UTF-8"?>
<ufwb version="1.12"><grammar name="chunks" start="File">
  <structure name="Chunk" id="50" length="len + 2">
    <number name="kind" id="51" type="integer" length="1"/>
    <number name="len" id="52" type="integer" length="1"/>
  </structure>
  <structure name="A" id="53" extends="id:50" floating="yes">
    <number name="kind" id="54" type="integer" length="1" fixedval="1" mustmatch="yes"/>
    <number name="len" id="55" type="integer" length="1"/>
    <binary name="payload" id="56" length="len"/>
  </structure>
  <structure name="B" id="57" extends="id:50" floating="yes" length="4">
    <number name="kind" id="58" type="integer" length="1" fixedval="2" mustmatch="yes"/>
  </structure>
  <structure name="Empty" id="59" extends="id:50" floating="yes" repeatmin="0"/>
  <structure name="File" id="60" consists-of="id:50" length="remaining">
    <structure name="Mixed" id="61" order="variable" repeatmax="unlimited">
      <number name="x" id="62" type="integer" length="1" fixedval="120" mustmatch="yes" repeatmin="0"/>
      <number name="y" id="63" type="integer" length="2" fixedval="0x7979" mustmatch="yes" repeatmin="0"/>
    </structure>
    <structref name="chunks" id="64" structure="id:50" repeatmin="0" repeatmax="unlimited"/>
    <structure name="Aligned" id="65" alignment="8" repeatmax="unlimited">
      <number name="w" id="66" type="integer" length="2"/>
    </structure>
  </structure>
</grammar></ufwb>)",
    // Lua hooks: a custom element whose script answers a length of its own, a script element, and an
    // element script that watches values.
    R"(<?xml version="1.0" encoding="UTF-8"?>
<ufwb version="1.12"><grammar name="hooks" start="File">
  <scripts>
    <script name="Sized" type="DataType" language="Lua" id="70">
      <source language="Lua">function parseByteRange(element, byteView, bytePos, byteLength, results)
    if byteLength == 0 then return 0 end
    return (bytePos * 7 + byteLength) % 9, byteLength % 3
end</source>
    </script>
  </scripts>
  <structure name="File" id="71" length="remaining">
    <custom name="c" id="72" script="id:70" length="0" repeatmax="unlimited"/>
    <scriptelement name="s" id="73">
      <script name="Covers" type="Element" id="74">
        <source language="Lua">if remainingSize > 3 then return 3 else return remainingSize * 2 end</source>
      </script>
    </scriptelement>
    <number name="n" id="75" type="integer" length="1" repeatmax="unlimited"/>
  </structure>
</grammar></ufwb>)",
};

constexpr size_t kGrammarCount = sizeof kGrammars / sizeof kGrammars[0];

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzSilenceTrace();
    if (size == 0)
        return 0;
    static Grammar* grammars[kGrammarCount] = {};
    const size_t pick = data[0] % kGrammarCount;
    if (grammars[pick] == nullptr) {
        grammars[pick] = fuzz_mapping::readGrammar(kGrammars[pick], strlen(kGrammars[pick]));
        if (grammars[pick] == nullptr) {
            fprintf(stderr, "fuzz_map_bytes: grammar %zu does not read\n", pick);
            abort();
        }
    }
    fuzz_mapping::mapAndExport(grammars[pick], data + 1, size - 1, (data[0] & 0x80) != 0);
    return 0;
}
