// The grammar manager: finding grammar files by name, UTI and extension, its cache by canonical path, ids
// shared by its grammars, the built-in schema, and how it and its grammars let go of each other.
#include "c/grammarmgr.h"

#include "c/structure.h"
#include "c/strutil.h"
#include "c/twgrammar.h"

#include "tests/c/grammar_fixture.h"

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/xmlschemas.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace grammar_test;

using ManagerPtr = Owned<GrammarManager, GrammarManagerDestroy>;

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. The returned
// pointer owns the handle and releases it through GrammarManagerDestroy.
ManagerPtr newManager()
{
    GrammarManager* manager = nullptr;
    EXPECT_EQ(GrammarManagerCreate(&manager), RC_SUCCESS);
    return ManagerPtr(manager);
}

// Both values go into the attributes unescaped, so they must not contain quotes, ampersands or
// angle brackets.
std::string grammarText(const std::string& uti, const std::string& extension)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<ufwb version=\"1.12\">\n"
           "    <grammar name=\"Test " +
           uti + "\" start=\"S\" uti=\"" + uti + "\" fileextension=\"" + extension +
           "\">\n"
           "        <structure name=\"S\"/>\n"
           "    </grammar>\n"
           "</ufwb>\n";
}

// A null grammar gives a marker text, so a lookup that found nothing shows as a plain string
// mismatch in the caller's expectation.
std::string utiOf(Grammar* grammar)
{
    if (grammar == nullptr)
        return "<no grammar>";
    TarnString* uti = nullptr;
    EXPECT_EQ(GrammarQueryUTI(grammar, &uti), RC_SUCCESS);
    return utf8Of(uti);
}

// A scratch folder of grammar files written by the test.
class GrammarManagerTest : public testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp overwrites the X characters in place, so the pattern has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/grammarmgr_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder = pattern;
    }
    void TearDown() override { ASSERT_EQ(system(("rm -rf '" + folder + "'").c_str()), 0); }

    // Writes the text at the path below the folder, making the folders on the way; the full path.
    std::string write(const std::string& relative, const std::string& contents)
    {
        // Visits each slash in turn: "lib/sub/deep.xml" makes "lib" and then "lib/sub". The result
        // of mkdir is ignored, since an earlier write may have made the folder already.
        for (size_t slash = relative.find('/'); slash != std::string::npos;
             slash = relative.find('/', slash + 1))
            mkdir((folder + "/" + relative.substr(0, slash)).c_str(), 0700);
        const std::string path = folder + "/" + relative;
        // The temporary stream is flushed and closed at the end of this statement, so the file is
        // complete before its path is returned. An existing file is replaced.
        std::ofstream(path, std::ios::binary) << contents;
        return path;
    }
    std::string writeGrammar(const std::string& relative, const std::string& uti,
                             const std::string& extension = "tst")
    {
        return write(relative, grammarText(uti, extension));
    }

    // The grammar the manager finds for the name; "" names no referring file.
    Grammar* find(GrammarManager* manager, const std::string& name, const std::string& referring = "")
    {
        // A non-null start value that is never dereferenced. A caller that expects null thereby
        // checks that the manager stored the null itself and did not just leave the variable
        // alone.
        Grammar* grammar = reinterpret_cast<Grammar*>(this);
        StringPtr referringPath = referring.empty() ? nullptr : text(referring);
        EXPECT_EQ(
            GrammarManagerQueryGrammarByFileName(manager, text(name).get(), referringPath.get(), &grammar),
            RC_SUCCESS)
            << name;
        return grammar;
    }
    // Like find, it returns a pointer the tests do not release. It stays usable only as long as
    // the manager or a GrammarPtr keeps the grammar.
    Grammar* findByUti(GrammarManager* manager, const std::string& uti)
    {
        Grammar* grammar = reinterpret_cast<Grammar*>(this);
        EXPECT_EQ(GrammarManagerQueryGrammarByUTI(manager, text(uti).get(), &grammar), RC_SUCCESS) << uti;
        return grammar;
    }
    Grammar* findByExtension(GrammarManager* manager, const std::string& extension)
    {
        Grammar* grammar = reinterpret_cast<Grammar*>(this);
        EXPECT_EQ(GrammarManagerQueryGrammarByFileExtension(manager, text(extension).get(), &grammar),
                  RC_SUCCESS)
            << extension;
        return grammar;
    }
    // Reads the file; the caller holds the grammar handed back.
    GrammarPtr read(GrammarManager* manager, const std::string& path)
    {
        // Starts at null, unlike the lookups, because the result goes into an owning pointer:
        // after a failed read there must be nothing for it to release.
        Grammar* grammar = nullptr;
        EXPECT_EQ(GrammarManagerReadGrammarFile(manager, nullptr, text(path).get(), nullptr, &grammar),
                  RC_SUCCESS)
            << path;
        return GrammarPtr(grammar);
    }

    std::string folder;
};

TEST_F(GrammarManagerTest, OnePathIsReadOnceWhateverItsSpelling)
{
    ManagerPtr manager = newManager();
    const std::string path = writeGrammar("one.xml", "test.one");
    // The folder must exist for "sub/.." to be resolved through the file system in the spellings
    // below.
    mkdir((folder + "/sub").c_str(), 0700);

    Grammar* first = find(manager.get(), path);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(utiOf(first), "test.one");
    TarnString* fileName = nullptr;
    EXPECT_EQ(GrammarQueryFileName(first, &fileName), RC_SUCCESS);
    EXPECT_EQ(utf8Of(fileName), path);

    // A changed file is not read again: the cache answers.
    writeGrammar("one.xml", "test.changed");
    // The file now holds the UTI "test.changed", so a second read would show both as another
    // pointer and as another UTI.
    EXPECT_EQ(find(manager.get(), path), first);
    EXPECT_EQ(find(manager.get(), folder + "/sub/../one.xml"), first);
    EXPECT_EQ(find(manager.get(), folder + "//./one.xml"), first);
    // other.xml does not exist. Only the folder part of the referring path matters for finding the
    // name beside it.
    EXPECT_EQ(find(manager.get(), "one.xml", folder + "/other.xml"), first);
    EXPECT_EQ(utiOf(first), "test.one");

    // Reading it on purpose makes a new grammar, which takes the path; the first stays registered.
    GrammarPtr again = read(manager.get(), folder + "/sub/../one.xml");
    ASSERT_NE(again, nullptr);
    // first is still a valid pointer here because the manager keeps the older grammar registered
    // after the path has passed to the new one.
    EXPECT_NE(again.get(), first);
    EXPECT_EQ(utiOf(again.get()), "test.changed");
    EXPECT_EQ(find(manager.get(), path), again.get());
    // Lookup by UTI goes by the registered grammars and not by the path, so the replaced grammar
    // is still found under the UTI it was read with.
    EXPECT_EQ(findByUti(manager.get(), "test.one"), first);
}

struct ResolveCase {
    const char* what;
    const char* name;      // "@" stands for the scratch folder
    const char* referring; // NULL: none
    bool managerFolder;    // the manager's folder is <scratch>/lib
    const char* uti;       // of the grammar found, NULL: none
};

// GoogleTest finds this overload through the parameter's type and prints the description in place
// of the struct's raw bytes.
void PrintTo(const ResolveCase& param, std::ostream* out)
{
    *out << param.what;
}

class GrammarManagerResolveTest : public GrammarManagerTest, public testing::WithParamInterface<ResolveCase> {
protected:
    // The case table is built before SetUp has made the folder, so the folder can only be filled
    // in here. With "/tmp/x" as the folder, "@/lib/shared.xml" becomes "/tmp/x/lib/shared.xml". A
    // pattern without a leading "@" is returned unchanged.
    std::string expand(const char* pattern)
    {
        std::string expanded = pattern;
        if (expanded[0] == '@')
            expanded.replace(0, 1, folder);
        return expanded;
    }
};

TEST_P(GrammarManagerResolveTest, FindsTheFileWhereTheNameLeads)
{
    const ResolveCase& param = GetParam();
    // Each file carries its own UTI, so the UTI found tells which file was chosen. local.xml
    // exists in both folders to show which one is searched first.
    writeGrammar("ref/local.xml", "ref.local");
    writeGrammar("lib/local.xml", "lib.local");
    writeGrammar("lib/shared.xml", "lib.shared");
    writeGrammar("lib/sub/deep.xml", "lib.deep");
    ManagerPtr manager = newManager();
    if (param.managerFolder) {
        ASSERT_EQ(GrammarManagerSetDirectory(manager.get(), text(folder + "/lib").get()), RC_SUCCESS);
    }
    // A case without a referring file passes an empty string, which find turns into a null pointer
    // for the manager.
    Grammar* found = find(manager.get(), expand(param.name), param.referring ? expand(param.referring) : "");
    EXPECT_EQ(utiOf(found), param.uti != nullptr ? param.uti : "<no grammar>") << param.what;
}

// The referring main.xml is never written, so these cases also show that a referring file need not
// exist. For "../lib/shared.xml" the search starts in its folder "ref", goes up to the scratch
// folder and ends at "lib/shared.xml".
INSTANTIATE_TEST_SUITE_P(
    Names, GrammarManagerResolveTest,
    testing::Values(
        ResolveCase{"beside the referring file before the manager's folder", "local.xml", "@/ref/main.xml",
                    true, "ref.local"},
        ResolveCase{"in the manager's folder when not beside the referring file", "shared.xml",
                    "@/ref/main.xml", true, "lib.shared"},
        ResolveCase{"nowhere without the manager's folder", "shared.xml", "@/ref/main.xml", false, nullptr},
        ResolveCase{"a bare name without any folder", "shared.xml", nullptr, false, nullptr},
        ResolveCase{"an absolute name", "@/lib/shared.xml", nullptr, false, "lib.shared"},
        ResolveCase{"a folder part below the manager's folder", "sub/deep.xml", nullptr, true, "lib.deep"},
        ResolveCase{"a folder part below the referring file's folder", "sub/deep.xml", "@/lib/main.xml",
                    false, "lib.deep"},
        ResolveCase{"a parent folder from the referring file", "../lib/shared.xml", "@/ref/main.xml", false,
                    "lib.shared"},
        ResolveCase{"a missing file", "missing.xml", "@/ref/main.xml", true, nullptr}));

// The process's current folder is no place to look for a bare name, but it is the folder of a referring file
// named without one.
TEST_F(GrammarManagerTest, BareNameIsNotLookedUpInTheCurrentFolder)
{
    writeGrammar("shared.xml", "cwd.shared");
    char previous[4096];
    // The current folder belongs to the whole process, so it is saved here to be put back for the
    // tests that run later.
    ASSERT_NE(getcwd(previous, sizeof(previous)), nullptr);
    ASSERT_EQ(chdir(folder.c_str()), 0);
    ManagerPtr manager = newManager();
    Grammar* bare = find(manager.get(), "shared.xml");
    Grammar* besideReferring = find(manager.get(), "shared.xml", "main.xml");
    // Restored before the results are checked. The two lookups in between use expectations that do
    // not end the test, so a failure there cannot skip this step.
    ASSERT_EQ(chdir(previous), 0);
    EXPECT_EQ(bare, nullptr);
    EXPECT_EQ(utiOf(besideReferring), "cwd.shared");
}

TEST_F(GrammarManagerTest, FirstRegisteredGrammarWinsALookup)
{
    ManagerPtr manager = newManager();
    GrammarPtr first = read(manager.get(), writeGrammar("a.xml", "test.a", "tst"));
    GrammarPtr second = read(manager.get(), writeGrammar("b.xml", "test.b", "tst"));
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    // Both grammars claim the extension "tst", so the order of registration decides.
    EXPECT_EQ(findByExtension(manager.get(), "tst"), first.get());
    EXPECT_EQ(findByUti(manager.get(), "test.b"), second.get());
    // "test" is only the beginning of both UTIs: a UTI has to match as a whole.
    EXPECT_EQ(findByUti(manager.get(), "test"), nullptr);

    // Unregistering takes the grammar out of the lookups while the test's own GrammarPtr still
    // holds it. The second grammar then becomes the answer for "tst".
    ASSERT_EQ(GrammarManagerUnregisterGrammar(manager.get(), first.get()), RC_SUCCESS);
    EXPECT_EQ(findByExtension(manager.get(), "tst"), second.get());
    EXPECT_EQ(findByUti(manager.get(), "test.a"), nullptr);
}

// Answers file names by UTI or extension and records what it was asked.
struct Lookup {
    std::map<std::string, std::string> answers; // "uti:x" or "ext:y" -> file name
    std::vector<std::string> asked;

    // The context is the Lookup given when the callback was set, so that object has to outlive the
    // lookups that use it. For an unknown key the callback succeeds and leaves fileName untouched,
    // which means "no file" and not an error.
    static RC answer(void* context, const TarnString* uti, const TarnString* extension, TarnString** fileName)
    {
        Lookup* self = static_cast<Lookup*>(context);
        const std::string key = uti != nullptr ? "uti:" + utf8Of(uti) : "ext:" + utf8Of(extension);
        // The UTI takes precedence in the key. The suffix marks a call that passes both values, so
        // the comparison of asked at the end of the test would fail on one.
        self->asked.push_back(key + (uti != nullptr && extension != nullptr ? " and an extension" : ""));
        const auto it = self->answers.find(key);
        if (it != self->answers.end())
            return StringCreateFromUtf8String(fileName, nullptr, it->second.c_str());
        return RC_SUCCESS;
    }
};

TEST_F(GrammarManagerTest, UnknownUtiAndExtensionGoThroughTheLookupCallback)
{
    ManagerPtr manager = newManager();
    const std::string byUti = writeGrammar("c.xml", "test.c", "cee");
    writeGrammar("lib/d.xml", "test.d", "dee");
    // c.xml is on disk but has not been read, so without a callback there is no way from its UTI
    // or extension to the file.
    EXPECT_EQ(findByUti(manager.get(), "test.c"), nullptr) << "no callback: none";
    EXPECT_EQ(findByExtension(manager.get(), "cee"), nullptr);

    Lookup lookup;
    // One answer is a full path and the other a bare name, which can be found only through the
    // manager's folder set below.
    lookup.answers = {{"uti:test.c", byUti}, {"ext:dee", "d.xml"}};
    ASSERT_EQ(GrammarManagerSetLookupCallback(manager.get(), Lookup::answer, &lookup), RC_SUCCESS);
    ASSERT_EQ(GrammarManagerSetDirectory(manager.get(), text(folder + "/lib").get()), RC_SUCCESS);

    Grammar* c = findByUti(manager.get(), "test.c");
    EXPECT_EQ(utiOf(c), "test.c");
    // "ext:cee" has no entry in answers, so this can succeed only through the grammar registered
    // by the UTI lookup before it.
    EXPECT_EQ(findByExtension(manager.get(), "cee"), c) << "registered now: the callback is not asked";
    EXPECT_EQ(utiOf(findByExtension(manager.get(), "dee")), "test.d")
        << "a bare name from the manager's folder";
    EXPECT_EQ(findByUti(manager.get(), "test.unknown"), nullptr);
    // Checks number and order as well: three questions for four lookups, because the one for "cee"
    // was answered from the registered grammars.
    EXPECT_EQ(lookup.asked, (std::vector<std::string>{"uti:test.c", "ext:dee", "uti:test.unknown"}));
}

TEST_F(GrammarManagerTest, SchemaIsCompiledOnceAndValidates)
{
    ManagerPtr manager = newManager();
    xmlSchemaPtr schema = nullptr;
    ASSERT_EQ(GrammarManagerCreateGrammarSchema(manager.get(), &schema), RC_SUCCESS);
    ASSERT_NE(schema, nullptr);
    xmlSchemaPtr again = nullptr;
    ASSERT_EQ(GrammarManagerCreateGrammarSchema(manager.get(), &again), RC_SUCCESS);
    // Both calls hand out the same object, so the test does not free the schema and releases only
    // the validation context and the document.
    EXPECT_EQ(again, schema);

    static const char kNotAGrammar[] = "<?xml version=\"1.0\"?><notufwb/>";
    // The size leaves out the array's terminating zero byte. The text is well-formed XML, so
    // parsing succeeds and it is left to the schema to reject the root element.
    xmlDocPtr document = xmlReadMemory(kNotAGrammar, sizeof(kNotAGrammar) - 1, "not-a-grammar.xml", nullptr,
                                       XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    ASSERT_NE(document, nullptr);
    xmlSchemaValidCtxtPtr validation = xmlSchemaNewValidCtxt(schema);
    ASSERT_NE(validation, nullptr);
    // The empty handler receives the expected validation errors, which keeps them out of the test
    // output.
    xmlSchemaSetValidStructuredErrors(
        validation, [](void*, xmlErrorPtr) {}, nullptr);
    // libxml2 returns zero only for a valid document, a positive code for an invalid one and -1
    // for an internal error.
    EXPECT_NE(xmlSchemaValidateDoc(validation, document), 0);
    xmlSchemaFreeValidCtxt(validation);
    xmlFreeDoc(document);
}

// Every call uses up an id, so the tests below have to count calls when they state the next value.
uint32_t nextId(GrammarManager* manager)
{
    uint32_t id = 0;
    EXPECT_EQ(GrammarManagerCreateUniqueId(manager, &id), RC_SUCCESS);
    return id;
}

uint32_t idOf(Structure* structure)
{
    uint32_t id = 0;
    EXPECT_EQ(StructureQueryId(structure, &id), RC_SUCCESS);
    return id;
}

GrammarPtr newGrammarOf(GrammarManager* manager)
{
    Grammar* grammar = nullptr;
    EXPECT_EQ(GrammarCreate(&grammar, manager, false, "test", nullptr), RC_SUCCESS);
    return GrammarPtr(grammar);
}

TEST(GrammarManagerIds, StartAtOneRiseAndNeverRepeat)
{
    ManagerPtr manager = newManager();
    EXPECT_EQ(nextId(manager.get()), 1u);
    EXPECT_EQ(nextId(manager.get()), 2u);
    // Raising to 10 marks 10 as used, so the next id is 11. The later raise to 5 is below the
    // counter and changes nothing, which makes the next one 12.
    ASSERT_EQ(GrammarManagerRaiseIdCounter(manager.get(), 10), RC_SUCCESS);
    EXPECT_EQ(nextId(manager.get()), 11u);
    ASSERT_EQ(GrammarManagerRaiseIdCounter(manager.get(), 5), RC_SUCCESS);
    EXPECT_EQ(nextId(manager.get()), 12u) << "raising never lowers";

    // With the largest 32-bit value used, no id is left. The call has to fail, since going on from
    // 0 would hand out ids that are already taken.
    ASSERT_EQ(GrammarManagerRaiseIdCounter(manager.get(), UINT32_MAX), RC_SUCCESS);
    uint32_t id = 0;
    EXPECT_EQ(GrammarManagerCreateUniqueId(manager.get(), &id), RC_OUT_OF_RANGE) << "no wrap to an old id";
}

TEST(GrammarManagerIds, GrammarsOfOneManagerShareTheCounterPastTheirRoots)
{
    ManagerPtr manager = newManager();
    GrammarPtr first = newGrammarOf(manager.get());
    GrammarPtr second = newGrammarOf(manager.get());
    // Root ids are the exception to uniqueness: both roots have id 1, although the grammars share
    // a manager.
    EXPECT_EQ(idOf(rootOf(first.get())), 1u);
    EXPECT_EQ(idOf(rootOf(second.get())), 1u);

    std::vector<StructurePtr> structures;
    // Alternating between the grammars tells one counter from two: separate counters would give 2,
    // 2, 3, 3 and not 2, 3, 4, 5.
    for (Grammar* grammar : {first.get(), second.get(), first.get(), second.get()})
        structures.push_back(newStructure(grammar));
    std::vector<uint32_t> ids;
    for (const StructurePtr& structure : structures)
        ids.push_back(idOf(structure.get()));
    EXPECT_EQ(ids, (std::vector<uint32_t>{2, 3, 4, 5})) << "one counter, past the roots' id 1";

    // Ids read from a file raise the shared counter, whichever grammar read them.
    ASSERT_EQ(GrammarRaiseIdCounter(first.get(), 40), RC_SUCCESS);
    // The counter stood at 5 and was raised to 40 through the first grammar, so a structure made
    // in the second one gets 41.
    EXPECT_EQ(idOf(newStructure(second.get()).get()), 41u);
}

TEST(GrammarManagerIds, RegisteringAGrammarMadeElsewhereRaisesTheCounterPastItsIds)
{
    // This grammar is made without a manager and therefore counts its ids on its own until it is
    // registered.
    GrammarPtr loose = newGrammar();
    ASSERT_EQ(GrammarRaiseIdCounter(loose.get(), 7), RC_SUCCESS);
    uint32_t last = 0;
    ASSERT_EQ(GrammarQueryIdCounter(loose.get(), &last), RC_SUCCESS);
    EXPECT_EQ(last, 7u);
    ManagerPtr manager = newManager();
    // A new manager would start at 1. Taking over the grammar's counter of 7 makes its next id 8,
    // so it cannot collide with ids the grammar already uses.
    ASSERT_EQ(GrammarManagerRegisterGrammar(manager.get(), nullptr, loose.get()), RC_SUCCESS);
    EXPECT_EQ(nextId(manager.get()), 8u);
}

TEST(GrammarManager, GrammarMadeWithItIsRegisteredAndKept)
{
    // Declared before the manager so that it is destroyed after it and can still record what the
    // manager frees.
    FreeWatch watch;
    ManagerPtr manager = newManager();
    Grammar* made = nullptr;
    ASSERT_EQ(GrammarCreate(&made, manager.get(), true, "test", nullptr), RC_SUCCESS);
    watch.watch(made);
    GrammarManager* of = nullptr;
    EXPECT_EQ(GrammarQueryGrammarManager(made, &of), RC_SUCCESS);
    EXPECT_EQ(of, manager.get());
    // The UTI is set after the grammar was registered, so the lookup further down has to use the
    // grammar's current UTI and not one noted at registration.
    EXPECT_EQ(GrammarSetUTI(made, text("test.made").get()), RC_SUCCESS);
    // Gives up the test's own reference. From here on made is valid only because the manager holds
    // one.
    ASSERT_EQ(GrammarDestroy(made, nullptr), RC_SUCCESS);
    EXPECT_FALSE(watch.freed(made)) << "the manager keeps it";
    Grammar* found = nullptr;
    EXPECT_EQ(GrammarManagerQueryGrammarByUTI(manager.get(), text("test.made").get(), &found), RC_SUCCESS);
    EXPECT_EQ(found, made);
    // Releasing the only handle closes the manager, which then drops the last reference on the
    // grammar.
    manager.reset();
    EXPECT_EQ(watch.tagAtFree(made), "FRED");
}

struct BrokenCase {
    const char* what;
    const char* contents; // NULL: no file
    // RC_SUCCESS in this field means "some failure, whichever code", since the read has to fail in
    // every case. Another value must match exactly.
    RC read;              // from GrammarManagerReadGrammarFile
    // Here RC_SUCCESS does mean success, with a null grammar. Another value only says that the
    // lookup must fail; the exact code is not compared.
    RC lookup;            // from GrammarManagerQueryGrammarByFileName
};

void PrintTo(const BrokenCase& param, std::ostream* out)
{
    *out << param.what;
}

class GrammarManagerBrokenTest : public GrammarManagerTest, public testing::WithParamInterface<BrokenCase> {};

// A failed read is returned; the half-read grammar is neither handed out, nor found, nor kept.
TEST_P(GrammarManagerBrokenTest, FailedReadLeavesNothingBehind)
{
    const BrokenCase& param = GetParam();
    // Without contents only the path is built and nothing is written, which gives the missing
    // file.
    const std::string path =
        param.contents != nullptr ? write("broken.xml", param.contents) : folder + "/broken.xml";
    FreeWatch watch;
    // A raw pointer and not a ManagerPtr, because the test destroys the manager itself and then
    // checks that this freed it.
    GrammarManager* manager = nullptr;
    ASSERT_EQ(GrammarManagerCreate(&manager), RC_SUCCESS);
    watch.watch(manager);

    Grammar* grammar = nullptr;
    const RC rc = GrammarManagerReadGrammarFile(manager, nullptr, text(path).get(), nullptr, &grammar);
    if (param.read == RC_SUCCESS) {
        EXPECT_NE(rc, RC_SUCCESS) << param.what;
    } else {
        EXPECT_EQ(rc, param.read) << param.what;
    }
    EXPECT_EQ(grammar, nullptr);
    // Starts from a non-null value so that the check below shows the lookup storing null even when
    // it returns an error.
    grammar = reinterpret_cast<Grammar*>(&watch);
    const RC lookup = GrammarManagerQueryGrammarByFileName(manager, text(path).get(), nullptr, &grammar);
    if (param.lookup == RC_SUCCESS) {
        EXPECT_EQ(lookup, RC_SUCCESS) << param.what;
    } else {
        EXPECT_NE(lookup, RC_SUCCESS) << param.what;
    }
    EXPECT_EQ(grammar, nullptr);
    // The cut-off document has this UTI and extension in its text, so a half-read grammar left
    // registered would be found here.
    EXPECT_EQ(findByUti(manager, "test.broken"), nullptr);
    EXPECT_EQ(findByExtension(manager, "brk"), nullptr);

    ASSERT_EQ(GrammarManagerDestroy(manager), RC_SUCCESS);
    // Destroying the one handle has to free the manager at once. A leftover grammar from the
    // failed read would still use it and keep it alive.
    EXPECT_EQ(watch.tagAtFree(manager), "FRED") << "no grammar holds a use of it";
}

// A missing file is an error when it is read on purpose but an ordinary "not found" for a lookup.
// A file that exists and cannot be parsed is an error for both.
INSTANTIATE_TEST_SUITE_P(
    Files, GrammarManagerBrokenTest,
    testing::Values(BrokenCase{"a missing file", nullptr, RC_XML_READ, RC_SUCCESS},
                    // Cut off after the grammar's attributes: a reader may have taken them already.
                    BrokenCase{
                        "a cut-off document",
                        "<?xml version=\"1.0\"?>\n<ufwb version=\"1.12\">\n<grammar name=\"Broken\" "
                        "start=\"S\" uti=\"test.broken\" fileextension=\"brk\">\n<structure name=\"S\">\n",
                        RC_SUCCESS, RC_XML_READ},
                    BrokenCase{"no XML at all", "test.broken brk\n", RC_SUCCESS, RC_XML_READ}));

// Releasing the manager's handle and the callers' grammars in every order: a grammar goes once its caller
// and the manager let go of it, the manager once everything did.
TEST_F(GrammarManagerTest, EveryReleaseOrderFreesEverything)
{
    const std::vector<std::string> paths = {writeGrammar("r0.xml", "test.r0"),
                                            writeGrammar("r1.xml", "test.r1"),
                                            writeGrammar("r2.xml", "test.r2")};
    // Has to start in ascending order, because next_permutation stops after the highest
    // arrangement. Only then are all 5! = 120 orders visited.
    std::vector<int> order = {0, 1, 2, 3, 4}; // 0-2 read, 3 made, 4 the manager's handle
    int orders = 0;
    do {
        // A new watch for each round, since the allocator may reuse addresses that were freed in
        // the round before.
        FreeWatch watch;
        GrammarManager* manager = nullptr;
        ASSERT_EQ(GrammarManagerCreate(&manager), RC_SUCCESS);
        watch.watch(manager);
        std::vector<Grammar*> grammars;
        for (const std::string& path : paths) {
            Grammar* grammar = nullptr;
            ASSERT_EQ(GrammarManagerReadGrammarFile(manager, nullptr, text(path).get(), nullptr, &grammar),
                      RC_SUCCESS);
            grammars.push_back(grammar);
        }
        Grammar* made = nullptr;
        ASSERT_EQ(GrammarCreate(&made, manager, false, "test", nullptr), RC_SUCCESS);
        grammars.push_back(made);
        for (Grammar* grammar : grammars)
            watch.watch(grammar);

        std::vector<bool> released(5, false);
        for (int step : order) {
            // Step 4 releases the manager's handle; the other steps release the caller's reference
            // on the grammar with that index.
            ASSERT_EQ(step == 4 ? GrammarManagerDestroy(manager) : GrammarDestroy(grammars[step], nullptr),
                      RC_SUCCESS);
            released[step] = true;
            for (int i = 0; i < 4; i++) {
                // In the order 0, 4, 1, 2, 3 nothing is freed after step 0, because the manager
                // still holds grammar 0. Step 4 frees it, and grammars 1 to 3 then go as soon as
                // their callers release them.
                EXPECT_EQ(watch.freed(grammars[i]), released[i] && released[4]) << "grammar " << i;
            }
            const bool all = std::all_of(released.begin(), released.end(), [](bool gone) { return gone; });
            // Every grammar still alive uses the manager, so even when its handle goes first it is
            // freed only with the last grammar.
            EXPECT_EQ(watch.freed(manager), all);
        }
        // Stops at the first failing order and names it, so that one fault is not reported again
        // for each of the remaining orders.
        if (testing::Test::HasFailure()) {
            ADD_FAILURE() << "release order " << order[0] << order[1] << order[2] << order[3] << order[4];
            break;
        }
        ++orders;
    } while (std::next_permutation(order.begin(), order.end()));
    EXPECT_EQ(orders, 120);
}

// After its last handle the manager keeps nothing: a grammar read then is the caller's alone, a lookup finds
// nothing, and the record goes with the last grammar made with it.
TEST_F(GrammarManagerTest, ClosedManagerKeepsNothing)
{
    const std::string path = writeGrammar("late.xml", "test.late");
    FreeWatch watch;
    GrammarManager* manager = nullptr;
    ASSERT_EQ(GrammarManagerCreate(&manager), RC_SUCCESS);
    watch.watch(manager);
    // This grammar keeps the manager's record alive after its handle is gone, which makes the
    // calls on the closed manager below possible.
    GrammarPtr made = newGrammarOf(manager);
    ASSERT_EQ(GrammarManagerDestroy(manager), RC_SUCCESS);
    EXPECT_FALSE(watch.freed(manager)) << "the grammar made with it still uses it";

    // A handle taken now does not open it again.
    GrammarManager* handle = nullptr;
    // The new handle adds a use of the record, but the manager stays closed: the lookup finds
    // nothing even though the file exists.
    ASSERT_EQ(GrammarManagerCreateReference(&handle, manager), RC_SUCCESS);
    EXPECT_EQ(find(manager, path), nullptr);
    // Reading on purpose still works. The grammar is just not registered, so the lookup by UTI
    // that follows finds nothing.
    GrammarPtr late = read(manager, path);
    ASSERT_NE(late, nullptr);
    EXPECT_EQ(utiOf(late.get()), "test.late");
    EXPECT_EQ(findByUti(manager, "test.late"), nullptr);
    ASSERT_EQ(GrammarManagerDestroy(handle), RC_SUCCESS);
    // The address is copied because reset clears the smart pointer, and the watch needs it
    // afterwards.
    Grammar* lateRecord = late.get();
    watch.watch(lateRecord);
    late.reset();
    EXPECT_TRUE(watch.freed(lateRecord)) << "the manager held no reference on it";
    EXPECT_FALSE(watch.freed(manager));

    // Ids stay unique among the grammars still made with it.
    StructurePtr structure = newStructure(made.get());
    // Id 1 is the root's, so a new structure must get a higher one even from a closed manager.
    EXPECT_GT(idOf(structure.get()), 1u);
    // The structure goes first, so that releasing the grammar afterwards ends the last use of the
    // manager.
    structure.reset();
    made.reset();
    EXPECT_TRUE(watch.freed(manager));
}

// Each call leaves out one required argument and gives valid values for the other required ones,
// so the refusal can be put down to that argument. The remaining nulls, such as the referring
// path, are optional.
TEST(GrammarManager, MissingArgumentsAreRefused)
{
    ManagerPtr manager = newManager();
    GrammarManager* out = nullptr;
    Grammar* grammar = nullptr;
    StringPtr name = text("x.xml");
    EXPECT_EQ(GrammarManagerCreate(nullptr), RC_INVALID_PARAMETER);
    EXPECT_EQ(GrammarManagerCreateReference(&out, nullptr), RC_INVALID_PARAMETER);
    EXPECT_EQ(GrammarManagerDestroy(nullptr), RC_INVALID_PARAMETER);
    EXPECT_EQ(GrammarManagerQueryGrammarByFileName(manager.get(), nullptr, nullptr, &grammar),
              RC_INVALID_PARAMETER);
    EXPECT_EQ(GrammarManagerQueryGrammarByUTI(manager.get(), name.get(), nullptr), RC_INVALID_PARAMETER);
    EXPECT_EQ(GrammarManagerReadGrammarFile(manager.get(), nullptr, nullptr, nullptr, &grammar),
              RC_INVALID_PARAMETER);
    EXPECT_EQ(GrammarManagerRegisterGrammar(manager.get(), name.get(), nullptr), RC_INVALID_PARAMETER);
    EXPECT_EQ(GrammarManagerCreateUniqueId(manager.get(), nullptr), RC_INVALID_PARAMETER);
}

} // namespace
