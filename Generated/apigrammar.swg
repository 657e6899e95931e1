// Classes Grammar and GrammarManager: grammars made, read, changed and written by scripts.
%{
#include "c/structurereader.h"
#include "c/structurewriter.h"

// A grammar text: NULL when it has none, else its UTF-8 form (the string stays the grammar's).
static const char* grammarText(Grammar* grammar, RC (*query)(Grammar*, TarnString**), const char* operation)
{
    TarnString* text = nullptr;
    if (apiReport(query(grammar, &text), operation) != RC_SUCCESS)
        return nullptr;
    return apiTextOf(text);
}

// A grammar text setter with the script's text, nil/None clearing it.
static void setGrammarText(Grammar* grammar, const char* text, RC (*set)(Grammar*, TarnString*),
                           const char* operation)
{
    ApiText string(text, true);
    if (string.ok())
        apiReport(set(grammar, string.get()), operation);
}
%}

%extend Grammar {
    Grammar(GrammarManager* pGrammarManager)
    {
        Grammar* grammar = nullptr;
        apiReport(GrammarCreate(&grammar, pGrammarManager, false, kScriptReference, nullptr), "GrammarCreate");
        return grammar;
    }
    const char* getDescription() { return grammarText($self, GrammarQueryDescription, "GrammarQueryDescription"); }
    void setDescription(const char* pszDescription)
    {
        setGrammarText($self, pszDescription, GrammarSetDescription, "GrammarSetDescription");
    }
    void addStructure(Structure* structure) { apiReport(GrammarAddNode($self, structure), "GrammarAddNode"); }
    void insertStructureAtIndex(Structure* structure, int index)
    {
        apiReport(GrammarInsertNodeAtIndex($self, structure, index), "GrammarInsertNodeAtIndex");
    }
    void deleteStructureAtIndex(int index)
    {
        apiReport(GrammarDeleteNodeAtIndex($self, index), "GrammarDeleteNodeAtIndex");
    }
    Structure* getRootNode()
    {
        Structure* root = nullptr;
        apiReport(GrammarQueryRootNode($self, &root), "GrammarQueryRootNode");
        return root;
    }
    void setStartStructure(Structure* startStructure)
    {
        apiReport(GrammarSetStartNode($self, startStructure), "GrammarSetStartNode");
    }
    Structure* getStructureByName(const char* pszName)
    {
        ApiText name(pszName, true);
        Structure* structure = nullptr;
        if (name.ok())
            apiReport(GrammarQueryNodeByName($self, name.get(), &structure, nullptr), "GrammarQueryNodeByName");
        return structure;
    }
    Structure* getStructureByIndex(int index)
    {
        Structure* structure = nullptr;
        apiReport(GrammarQueryNodeByIndex($self, index, &structure), "GrammarQueryNodeByIndex");
        return structure;
    }
    int getStructureCount()
    {
        int32_t count = 0;
        apiReport(GrammarQueryNodeCount($self, &count), "GrammarQueryNodeCount");
        return count;
    }
    void setName(const char* pszName) { setGrammarText($self, pszName, GrammarSetName, "GrammarSetName"); }
    const char* getName() { return grammarText($self, GrammarQueryName, "GrammarQueryName"); }
    void setUTI(const char* pszUTI) { setGrammarText($self, pszUTI, GrammarSetUTI, "GrammarSetUTI"); }
    const char* getUTI() { return grammarText($self, GrammarQueryUTI, "GrammarQueryUTI"); }
    void setFileExtension(const char* pszFileExtension)
    {
        setGrammarText($self, pszFileExtension, GrammarSetFileExtension, "GrammarSetFileExtension");
    }
    const char* getFileExtension() { return grammarText($self, GrammarQueryFileExtension, "GrammarQueryFileExtension"); }
    void readFromFile(const char* pszFile)
    {
        char version[20] = "";
        ApiText path(pszFile, true);
        if (path.ok())
            apiReport(GrammarReadFromFile($self, version, path.get(), nullptr), "GrammarReadFromFile");
    }
    void writeToFile(const char* pszFile)
    {
        ApiText path(pszFile, true);
        if (path.ok())
            apiReport(GrammarWriteToFile($self, GRAMMAR_FILE_VERSION, path.get(), true), "GrammarWriteToFile");
    }
#ifdef SWIGPYTHON
    %pythoncode %{
    def structures(self):
        return StructureIterator(self)
    %}
#endif
}

%extend GrammarManager {
    GrammarManager()
    {
        GrammarManager* manager = nullptr;
        apiReport(GrammarManagerCreate(&manager), "GrammarManagerCreate");
        return manager;
    }
}
