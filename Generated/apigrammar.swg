// Classes Grammar and GrammarManager: grammars made, read, changed and written by scripts.
%{
#include "c/structurereader.h"
#include "c/structurewriter.h"
%}

%extend Grammar {
    Grammar(GrammarManager* pGrammarManager)
    {
        Grammar* grammar = nullptr;
        apiReport(GrammarCreate(&grammar, pGrammarManager, false, kScriptReference, nullptr), "GrammarCreate");
        return grammar;
    }
    const char* getDescription() { return apiQueryText($self, GrammarQueryDescription, "GrammarQueryDescription"); }
    void setDescription(const char* pszDescription)
    {
        apiSetText($self, GrammarSetDescription, pszDescription, "GrammarSetDescription", true);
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
    void setName(const char* pszName) { apiSetText($self, GrammarSetName, pszName, "GrammarSetName", true); }
    const char* getName() { return apiQueryText($self, GrammarQueryName, "GrammarQueryName"); }
    void setUTI(const char* pszUTI) { apiSetText($self, GrammarSetUTI, pszUTI, "GrammarSetUTI", true); }
    const char* getUTI() { return apiQueryText($self, GrammarQueryUTI, "GrammarQueryUTI"); }
    void setFileExtension(const char* pszFileExtension)
    {
        apiSetText($self, GrammarSetFileExtension, pszFileExtension, "GrammarSetFileExtension", true);
    }
    const char* getFileExtension()
    {
        return apiQueryText($self, GrammarQueryFileExtension, "GrammarQueryFileExtension");
    }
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
