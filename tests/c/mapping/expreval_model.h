// A plain evaluator of expression texts, kept as simple as possible so that it is obviously right: it
// rescans every token range it splits (quadratic, recursive) and evaluates its tree recursively. The model
// test runs it beside the library on the same texts and compares codes, error ranges and values.
//
// It knows the punctuation, numbers, identifiers and comments, the fourteen constants, and three
// functions: "max" (what the generated texts call), "pow" (limits and math errors) and "rand" (references).
#ifndef PLENWOOD_TESTS_EXPREVAL_MODEL_H
#define PLENWOOD_TESTS_EXPREVAL_MODEL_H

#include <errno.h>
#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace expr_model {

// What one text comes to: the parse's code and error range, then, when it parsed, the evaluation's code,
// its result and the variables afterwards.
struct Outcome {
    bool parsed = false;
    int code = 0;
    // Both offsets are inclusive, and -1 in both means that no range was given. A failed
    // evaluation leaves them at -1, as "1 / 0" does with code 18.
    int32_t start = -1;
    int32_t end = -1;
    double value = 0.0;
    std::map<std::string, double> variables;
};

// Bitwise equality, so 0.0 and -0.0 count as different and a lost sign is noticed. NaNs are the
// exception: two of them agree whatever their bits are.
inline bool sameDouble(double a, double b)
{
    if (isnan(a) || isnan(b))
        return isnan(a) && isnan(b);
    return memcmp(&a, &b, sizeof a) == 0;
}

inline std::string describe(const Outcome& o)
{
    std::ostringstream out;
    // 17 significant digits tell any two different finite doubles apart, so a mismatch in the last
    // bit still shows in the message.
    out.precision(17);
    out << (o.parsed ? "evaluated" : "parse") << " code " << o.code << " range {" << o.start << "," << o.end
        << "}";
    if (o.parsed && o.code == 0)
        out << " value " << o.value;
    if (o.parsed) {
        out << " variables {";
        for (const auto& v : o.variables)
            out << " " << v.first << "=" << v.second;
        out << " }";
    }
    return out.str();
}

// Empty when the two agree on everything the text defines.
inline std::string difference(const Outcome& reference, const Outcome& library)
{
    bool same = reference.parsed == library.parsed && reference.code == library.code &&
                reference.start == library.start && reference.end == library.end;
    // Variables are compared even when evaluation failed, because assignments made before the
    // error stay: "x = 2; x / (x - x)" ends with code 18 and x = 2. The value counts only with
    // code 0.
    if (same && reference.parsed) {
        same = reference.variables.size() == library.variables.size();
        // Both maps are sorted by name, so walking them in step pairs equal names. The size check
        // before the loop keeps `l` from running past its end.
        for (auto r = reference.variables.begin(), l = library.variables.begin();
             same && r != reference.variables.end(); ++r, ++l)
            same = r->first == l->first && sameDouble(r->second, l->second);
        if (same && reference.code == 0)
            same = sameDouble(reference.value, library.value);
    }
    if (same)
        return std::string();
    return "reference: " + describe(reference) + "; library: " + describe(library);
}

// Which lists the evaluator is given.
struct Lists {
    // Without functions a call fails with 14; without variables a variable's name fails with 19;
    // without constants a name such as M_PI is an ordinary variable and can be assigned.
    bool functions = true;
    bool variables = true;
    bool constants = true;
};

// The values start at 1 because parseRange uses 0 for "no token before this one".
enum TokenType {
    T_OPEN = 1,
    T_CLOSE,
    T_IDENTIFIER,
    T_NUMBER,
    T_PLUS,
    T_MINUS,
    T_TIMES,
    T_DIVIDE,
    T_AMPERSAND,
    T_SEMICOLON,
    T_COMMA,
    T_ASSIGN,
    T_POWER,
};

// `start` and `end` are inclusive offsets into the text, equal for punctuation. `number` is set
// for T_NUMBER and `name` for T_IDENTIFIER; other tokens leave them at zero and empty.
struct Token {
    int type;
    int32_t start;
    int32_t end;
    double number;
    std::string name;
};

// Arguments and "&" references are counted separately. A negative limit is not checked, so the -1
// of "max" allows any number of arguments.
struct FunctionEntry {
    const char* name;
    int kind;
    int32_t minArgs;
    int32_t maxArgs;
    int32_t minRefs;
    int32_t maxRefs;
};

enum { F_MAX = 6, F_POW = 7, F_RAND = 26 };

// Returns nullptr for an unknown name. The entries are static, so a Node can keep the pointer.
inline const FunctionEntry* findFunction(const std::string& name)
{
    static const FunctionEntry entries[] = {
        {"max", F_MAX, 1, -1, 0, 0},
        {"pow", F_POW, 2, 2, 0, 0},
        {"rand", F_RAND, 0, 0, 1, 1},
    };
    for (const FunctionEntry& e : entries) {
        if (name == e.name)
            return &e;
    }
    return nullptr;
}

// The map is static and never changes, so VARIABLE nodes can point straight at its values.
inline const std::map<std::string, double>& constantTable()
{
    static const std::map<std::string, double> table = {
        {"M_E", 2.718281828459045},       {"M_LOG2E", 1.4426950408889634},
        {"M_LOG10E", 0.4342944819032518}, {"M_LN2", 0.6931471805599453},
        {"M_LN10", 2.302585092994046},    {"M_PI", 3.141592653589793},
        {"M_PI_2", 1.5707963267948966},   {"M_PI_4", 0.7853981633974483},
        {"M_1_PI", 0.3183098861837907},   {"M_2_PI", 0.6366197723675814},
        {"M_1_SQRTPI", 0.56418958354776}, {"M_2_SQRTPI", 1.1283791670955126},
        {"M_SQRT2", 1.4142135623730951},  {"M_1_SQRT2", 0.7071067811865476},
    };
    return table;
}

// One operation of the parsed tree. A node owns its children, but `address`, `target` and
// `references` point into the evaluator's variables or the constant table, so the tree must not
// outlive the evaluator. The children are a SEQUENCE's expressions, an operator's operands or a
// call's arguments.
struct Node {
    enum Kind { SEQUENCE, ADD, SUBTRACT, MULTIPLY, DIVIDE, POWER, NEGATE, VALUE, VARIABLE, ASSIGN, FUNCTION };
    Kind kind = VALUE;
    double number = 0.0;
    const double* address = nullptr; // VARIABLE: a variable's or a constant's value
    double* target = nullptr;        // ASSIGN
    std::vector<std::unique_ptr<Node>> children;
    std::vector<double*> references;
    const FunctionEntry* function = nullptr;
};

// Handles one text per object: tokens, tree, variables and error range are never reset, so a
// second run would add to the first. The parser splits token ranges from the loosest operator to
// the tightest, and evaluation then walks the tree.
class Evaluator {
public:
    explicit Evaluator(Lists lists) : lists_(lists) {}

    Outcome run(const std::string& text)
    {
        Outcome outcome;
        outcome.code = parse(text);
        // The range is final here, since evaluation never sets one.
        outcome.start = errorStart_;
        outcome.end = errorEnd_;
        // Variables that the parser had already created are not reported for a text that failed to
        // parse.
        if (outcome.code != 0)
            return outcome;
        outcome.parsed = true;
        double slot = 0.0;
        outcome.code = evaluate(root_, slot);
        outcome.value = slot;
        outcome.variables = variables_;
        return outcome;
    }

private:
    static bool isLetter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
    static bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
    static bool isHexDigit(unsigned char c)
    {
        return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    }
    static bool isSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

    void setError(int32_t start, int32_t end)
    {
        errorStart_ = start;
        errorEnd_ = end;
    }
    void setError(const Token& t) { setError(t.start, t.end); }

    // Turns the text into tokens_ and returns 0 or an error code: 9 when there is no token at all,
    // 13 for a name or number over 255 characters, 5 for a character that starts no token. Codes
    // 13 and 5 come with a range.
    int tokenize(const std::string& text)
    {
        if (text.empty())
            return 9;
        const int32_t n = static_cast<int32_t>(text.size());
        int32_t i = 0;
        while (i < n) {
            const unsigned char c = static_cast<unsigned char>(text[i]);
            if (c == '#') {
                // Stops before the line end, which the next pass skips as white space. "# one\n4"
                // therefore still yields the 4.
                while (i < n && text[i] != '\n' && text[i] != '\r')
                    i++;
                continue;
            }
            static const char punctuation[] = "()+-*/&;,=^";
            static const int types[] = {T_OPEN,      T_CLOSE,     T_PLUS,  T_MINUS,  T_TIMES, T_DIVIDE,
                                        T_AMPERSAND, T_SEMICOLON, T_COMMA, T_ASSIGN, T_POWER};
            // strchr also finds the terminating NUL, so a zero byte in the text would give index
            // 11, one past the end of `types`. It is left to the error at the bottom of the loop
            // instead.
            const char* p = c != 0 ? strchr(punctuation, c) : nullptr;
            if (p != nullptr) {
                tokens_.push_back(Token{types[p - punctuation], i, i, 0.0, std::string()});
                i++;
                continue;
            }
            if (isLetter(c) || c == '_') {
                int32_t j = i + 1;
                // A dot may follow the first character of a name but not begin it; a leading dot
                // starts a number.
                while (j < n && (isLetter(text[j]) || isDigit(text[j]) || text[j] == '_' || text[j] == '.'))
                    j++;
                if (j - i > 255) {
                    setError(i, j - 1);
                    return 13;
                }
                tokens_.push_back(Token{T_IDENTIFIER, i, j - 1, 0.0, text.substr(i, j - i)});
                i = j;
                continue;
            }
            if (isDigit(c) || c == '.') {
                int32_t j = i;
                double value = 0.0;
                // Needs a lower-case "x" and at least one hexadecimal digit. Otherwise the 0
                // stands alone and the "x" begins a name, which the parser then meets as two
                // operands side by side.
                if (c == '0' && i + 2 < n && text[i + 1] == 'x' && isHexDigit(text[i + 2])) {
                    // A 32-bit signed long's reading: anything larger stops at its maximum.
                    j = i + 2;
                    uint64_t hex = 0;
                    while (j < n && isHexDigit(text[j])) {
                        const unsigned char d = static_cast<unsigned char>(text[j]);
                        // Setting bit 0x20 turns an upper-case letter into its lower-case form:
                        // 'F' becomes 'f', which gives 15.
                        const unsigned digit = isDigit(d) ? d - '0' : (d | 0x20) - 'a' + 10;
                        hex = hex * 16 + digit;
                        // Holding the value at 0x80000000 keeps a long run of digits from wrapping
                        // the 64 bits. The next digit makes it at least 0x800000000, which is over
                        // the limit and is held again.
                        if (hex > 0x7FFFFFFF)
                            hex = 0x80000000;
                        j++;
                    }
                    value = hex > 0x7FFFFFFF ? 2147483647.0 : static_cast<double>(hex);
                } else {
                    // Digits, one optional dot, digits. Exponents are not read, so "1e3" is the
                    // number 1 and the name e3, and "1.2.3" is 1.2 and .3. Both then fail to parse
                    // with -1.
                    while (j < n && isDigit(text[j]))
                        j++;
                    if (j < n && text[j] == '.')
                        j++;
                    while (j < n && isDigit(text[j]))
                        j++;
                    value = strtod(text.substr(i, j - i).c_str(), nullptr);
                }
                if (j - i > 255) {
                    setError(i, j - 1);
                    return 13;
                }
                tokens_.push_back(Token{T_NUMBER, i, j - 1, value, std::string()});
                i = j;
                continue;
            }
            if (isSpace(c)) {
                i++;
                continue;
            }
            setError(i, i);
            return 5;
        }
        if (tokens_.empty())
            return 9;
        // Counted before the final ";" is supplied, so that parse can leave that one out of its
        // checks.
        textTokens_ = static_cast<int32_t>(tokens_.size());
        // With a ";" always last, parse closes every expression in the same way. The supplied one
        // sits at offset n, just past the text.
        if (tokens_.back().type != T_SEMICOLON)
            tokens_.push_back(Token{T_SEMICOLON, n, n, 0.0, std::string()});
        return 0;
    }

    int parse(const std::string& text)
    {
        int rc = tokenize(text);
        if (rc != 0)
            return rc;
        // The whole text first. The supplied final ";" is not the text's: an open parenthesis at the end
        // is reported as unmatched, not as a ";" inside parentheses.
        int depth = 0;
        // This pass covers the whole text before any expression is parsed, so its errors win over
        // earlier ones: "1 +; )" gives 10 for the parenthesis, not 11 for the "+".
        for (int32_t i = 0; i < textTokens_; i++) {
            const Token& t = tokens_[i];
            if (t.type == T_OPEN) {
                depth++;
            } else if (t.type == T_CLOSE) {
                if (--depth < 0) {
                    setError(t);
                    return 10;
                }
            } else if (t.type == T_SEMICOLON) {
                // Rejects a ";" inside parentheses and one with nothing before it. In "1;;2" the
                // second is reported, at offset 2. A single ";" at the end is accepted.
                if (depth > 0 || i == 0 || tokens_[i - 1].type == T_SEMICOLON) {
                    setError(t);
                    return 11;
                }
            }
        }
        // An unclosed "(" is reported without a range, unlike a ")" too many.
        if (depth != 0)
            return 10;
        root_.kind = Node::SEQUENCE;
        int32_t first = 0;
        // Each ";" ends one expression. The pass above has made sure that none of them is empty or
        // cuts through parentheses.
        for (int32_t i = 0; i < static_cast<int32_t>(tokens_.size()); i++) {
            if (tokens_[i].type != T_SEMICOLON)
                continue;
            root_.children.push_back(std::make_unique<Node>());
            rc = parseRange(first, i - 1, *root_.children.back());
            if (rc != 0)
                return rc;
            first = i + 1;
        }
        return 0;
    }

    // Creates the variable as 0.0 unless it exists, in which case its value is kept. Map elements
    // do not move when others are added, so nodes can hold the address. As parsing calls this, a
    // variable that is only read also appears in the outcome.
    double* variable(const std::string& name) { return &variables_.emplace(name, 0.0).first->second; }

    bool isConstant(const std::string& name) const
    {
        return lists_.constants && constantTable().count(name) != 0;
    }

    // Parses tokens a to b (inclusive) into `node`.
    int parseRange(int32_t a, int32_t b, Node& node)
    {
        // An empty range comes from an empty call item, as after the comma in "max(1,)".
        if (a > b)
            return -1;
        int depth = 0;
        // Where to split, found in one scan outside parentheses. Keeping the first "=" groups to
        // the right, so "a = b = 5" sets both. Keeping the last of the other binary operators
        // groups to the left: "8 - 2 - 1" is 5 and "2 ^ 3 ^ 2" is 64. `open` and `close` are the
        // first outer pair.
        int32_t assign = -1, addSub = -1, mulDiv = -1, power = -1, prefix = -1, open = -1, close = -1;
        for (int32_t i = a; i <= b; i++) {
            const int type = tokens_[i].type;
            if (type == T_OPEN) {
                if (depth == 0 && open < 0)
                    open = i;
                depth++;
                continue;
            }
            if (type == T_CLOSE) {
                if (--depth < 0) {
                    setError(tokens_[i]);
                    return 10;
                }
                if (depth == 0 && close < 0)
                    close = i;
                continue;
            }
            if (depth != 0)
                continue;
            if (type == T_ASSIGN && assign < 0) {
                assign = i;
            } else if (type == T_PLUS || type == T_MINUS) {
                const int before = i == a ? 0 : tokens_[i - 1].type;
                // A sign is a prefix at the start of the range or after another operator. In
                // "2*-3" the "-" follows "*", so the split falls on "*" and the right side is
                // "-3".
                const bool isPrefix = i == a || before == T_PLUS || before == T_MINUS || before == T_TIMES ||
                                      before == T_DIVIDE || before == T_ASSIGN || before == T_POWER;
                if (!isPrefix)
                    addSub = i;
                else if (prefix < 0)
                    prefix = i;
            } else if (type == T_TIMES || type == T_DIVIDE) {
                mulDiv = i;
            } else if (type == T_POWER) {
                power = i;
            }
        }
        if (depth != 0)
            return 10;

        if (assign >= 0) {
            // The left side must be exactly one name and the right side must not be empty: "1 = 2"
            // and "x = " both give 11.
            if (assign != a + 1 || assign == b || tokens_[a].type != T_IDENTIFIER)
                return 11;
            // Tested before the variable list, so assigning M_PI without variables gives 21 rather
            // than 19.
            if (isConstant(tokens_[a].name))
                return 21;
            if (!lists_.variables)
                return 19;
            node.kind = Node::ASSIGN;
            node.target = variable(tokens_[a].name);
            node.children.push_back(std::make_unique<Node>());
            return parseRange(assign + 1, b, *node.children.back());
        }
        // The loosest operator present becomes the root: "+" and "-" first, then "*" and "/", then
        // "^". In "1 + 2 * 3" the split at "+" leaves "2 * 3" whole, giving 7.
        if (addSub >= 0)
            return parseBinary(a, b, addSub, tokens_[addSub].type == T_PLUS ? Node::ADD : Node::SUBTRACT,
                               node);
        if (mulDiv >= 0)
            return parseBinary(a, b, mulDiv, tokens_[mulDiv].type == T_TIMES ? Node::MULTIPLY : Node::DIVIDE,
                               node);
        if (power >= 0)
            return parseBinary(a, b, power, Node::POWER, node);
        // Reached when no binary operator is left, so a sign binds tighter than "^": "-2 ^ 2" is
        // split at "^" first and gives 4.
        if (prefix >= 0) {
            if (prefix != a) {
                setError(tokens_[prefix]);
                return -1;
            }
            // A leading "+" adds no node; the operand is parsed straight into this one.
            if (tokens_[a].type == T_PLUS)
                return parseRange(a + 1, b, node);
            node.kind = Node::NEGATE;
            node.children.push_back(std::make_unique<Node>());
            return parseRange(a + 1, b, *node.children.back());
        }
        if (tokens_[a].type == T_OPEN) {
            // The first outer pair must span the whole range and hold something. "(1)(2)" closes
            // too early and "()" is empty, so both give 11.
            if (close != b || b == a + 1)
                return 11;
            return parseRange(a + 1, b - 1, node);
        }
        if (open >= 0) {
            // Only "name ( ... )" is a call; anything before the name is an operand without operator.
            if (open != a + 1)
                return -1;
            if (close != b)
                return 11;
            return parseCall(a, b, node);
        }
        // Two operands with no operator between them, as in "2 3".
        if (a != b)
            return -1;
        const Token& t = tokens_[a];
        if (t.type == T_NUMBER) {
            node.kind = Node::VALUE;
            node.number = t.number;
            return 0;
        }
        if (t.type == T_IDENTIFIER) {
            node.kind = Node::VARIABLE;
            // Constants come before variables, so they can be read even without a variable list.
            if (isConstant(t.name)) {
                node.address = &constantTable().at(t.name);
                return 0;
            }
            if (!lists_.variables)
                return 19;
            node.address = variable(t.name);
            return 0;
        }
        // What is left is punctuation that cannot be an operand, such as a lone ",".
        setError(t);
        return -1;
    }

    int parseBinary(int32_t a, int32_t b, int32_t at, Node::Kind kind, Node& node)
    {
        // An operator without a left or right operand is reported at its own position: "1 +" gives
        // 11 with the range {2,2}.
        if (at == a || at == b) {
            setError(tokens_[at]);
            return 11;
        }
        node.kind = kind;
        node.children.push_back(std::make_unique<Node>());
        node.children.push_back(std::make_unique<Node>());
        // The left side goes first, so its error is the one reported when both sides are wrong.
        int rc = parseRange(a, at - 1, *node.children[0]);
        if (rc != 0)
            return rc;
        return parseRange(at + 1, b, *node.children[1]);
    }

    // Tokens a to b are: name "(" items ")", the ")" closing the "(".
    int parseCall(int32_t a, int32_t b, Node& node)
    {
        const int32_t open = a + 1;
        // Tested before the name is looked at, so without functions even "max(1)" gives 14, and
        // with no range. An unknown name in the list below gives 14 with the name's range.
        if (!lists_.functions)
            return 14;
        if (tokens_[a].type != T_IDENTIFIER)
            return 11;
        const FunctionEntry* entry = findFunction(tokens_[a].name);
        if (entry == nullptr) {
            setError(tokens_[a]);
            return 14;
        }

        // The items between the parentheses, split at commas outside inner parentheses.
        std::vector<std::pair<int32_t, int32_t>> items;
        // "max()" has no items, while a comma always makes two, possibly empty ones.
        if (b > open + 1) {
            int32_t itemStart = open + 1;
            int depth = 0;
            for (int32_t i = open + 1; i < b; i++) {
                const int type = tokens_[i].type;
                if (type == T_OPEN) {
                    depth++;
                } else if (type == T_CLOSE) {
                    if (--depth < 0)
                        return 10;
                } else if (depth == 0 && type == T_COMMA) {
                    items.emplace_back(itemStart, i - 1);
                    itemStart = i + 1;
                } else if (depth == 0 && type == T_AMPERSAND) {
                    // A "&" may stand only at the start of an item. As all items are scanned
                    // before any is parsed, "max(2 3, 1 & x)" gives 11 and not the -1 of its first
                    // item.
                    const int before = tokens_[i - 1].type;
                    if (i != open + 1 && before != T_COMMA)
                        return 11;
                }
            }
            if (depth != 0)
                return 10;
            items.emplace_back(itemStart, b - 1);
        }

        node.kind = Node::FUNCTION;
        node.function = entry;
        for (const auto& item : items) {
            const int32_t s = item.first;
            const int32_t e = item.second;
            // A reference is exactly "&" and a name. In an empty item `s` is already past `e` and
            // its token belongs to something else, hence the first test.
            if (s <= e && tokens_[s].type == T_AMPERSAND) {
                if (e != s + 1 || tokens_[e].type != T_IDENTIFIER)
                    return 11;
                if (isConstant(tokens_[e].name))
                    return 22;
                if (!lists_.variables)
                    return 19;
                node.references.push_back(variable(tokens_[e].name));
                continue;
            }
            node.children.push_back(std::make_unique<Node>());
            const int rc = parseRange(s, e, *node.children.back());
            if (rc != 0)
                return rc;
        }
        // Counted after the items are parsed, so an error inside an item wins over a wrong count.
        // "max(1, &x)" has one argument and one reference too many, and the range runs from the
        // name to the ")".
        const int32_t args = static_cast<int32_t>(node.children.size());
        const int32_t refs = static_cast<int32_t>(node.references.size());
        if ((entry->minArgs >= 0 && args < entry->minArgs) ||
            (entry->maxArgs >= 0 && args > entry->maxArgs) ||
            (entry->minRefs >= 0 && refs < entry->minRefs) ||
            (entry->maxRefs >= 0 && refs > entry->maxRefs)) {
            setError(tokens_[a].start, tokens_[b].end);
            return 15;
        }
        return 0;
    }

    // Writes the result to `slot` and returns 0, or returns the first error code. Assignments
    // already made are not undone.
    int evaluate(const Node& node, double& slot)
    {
        switch (node.kind) {
        case Node::SEQUENCE:
            for (const auto& child : node.children) {
                // All expressions share one slot, so the last one gives the result: "1; x = 2;"
                // comes to 2.
                const int rc = evaluate(*child, slot);
                if (rc != 0)
                    return rc;
            }
            return 0;
        case Node::ADD:
        case Node::SUBTRACT:
        case Node::MULTIPLY:
        case Node::DIVIDE:
        case Node::POWER: {
            double left = 0.0;
            double right = 0.0;
            // The left operand is evaluated first, which shows when the right one assigns. With a
            // = 2 and b = 0, "a * 3 + (b = 5) * a + b" is 6 + 10 + 5 = 21.
            int rc = evaluate(*node.children[0], left);
            if (rc == 0)
                rc = evaluate(*node.children[1], right);
            if (rc != 0)
                return rc;
            if (node.kind == Node::ADD)
                slot = left + right;
            else if (node.kind == Node::SUBTRACT)
                slot = left - right;
            else if (node.kind == Node::MULTIPLY)
                slot = left * right;
            else if (node.kind == Node::DIVIDE) {
                // Also true for -0.0, so no division by zero yields an infinity.
                if (right == 0.0)
                    return 18;
                slot = left / right;
            } else {
                return checkedPow(left, right, slot);
            }
            return 0;
        }
        case Node::NEGATE: {
            const int rc = evaluate(*node.children[0], slot);
            if (rc != 0)
                return rc;
            // Negated rather than subtracted from 0, so "-0" is -0.0, which sameDouble tells from
            // 0.0.
            slot = -slot;
            return 0;
        }
        case Node::VALUE:
            slot = node.number;
            return 0;
        case Node::VARIABLE:
            slot = *node.address;
            return 0;
        case Node::ASSIGN: {
            // The value stays in `slot` as the result of the assignment, which is how "a = b = 5"
            // passes it on. If the right side fails, the target keeps its old value.
            const int rc = evaluate(*node.children[0], slot);
            if (rc != 0)
                return rc;
            *node.target = slot;
            return 0;
        }
        case Node::FUNCTION:
            return evaluateCall(node, slot);
        }
        return 2;
    }

    static int checkedPow(double a, double b, double& slot)
    {
        // pow does not clear errno, so an old error would otherwise be taken for its own. "pow(-1,
        // 0.5)" and "0 ^ -1" both give 23.
        errno = 0;
        const double value = pow(a, b);
        if (errno != 0)
            return 23;
        slot = value;
        return 0;
    }

    int evaluateCall(const Node& node, double& slot)
    {
        std::vector<double> args;
        // Arguments are evaluated from left to right before the function runs, and the first error
        // ends the call.
        for (const auto& child : node.children) {
            double value = 0.0;
            const int rc = evaluate(*child, value);
            if (rc != 0)
                return rc;
            args.push_back(value);
        }
        switch (node.function->kind) {
        case F_MAX: {
            // parseCall has made sure of at least one argument. A NaN in first place stays the
            // result, since no comparison with it is true; a later NaN is passed over.
            double largest = args[0];
            for (double a : args) {
                if (a > largest)
                    largest = a;
            }
            slot = largest;
            return 0;
        }
        case F_POW:
            return checkedPow(args[0], args[1], slot);
        case F_RAND: {
            double* seed = node.references[0];
            uint32_t s = 0;
            // Reduces the seed to 32 bits: the fraction is dropped, and fmod brings the value into
            // the range of the integer cast. 4294967297 becomes 1 and -1 becomes 4294967295. A
            // seed that is not finite counts as 0.
            if (isfinite(*seed))
                s = static_cast<uint32_t>(static_cast<int64_t>(fmod(trunc(*seed), 4294967296.0)));
            // Unsigned arithmetic wraps at 32 bits. From s = 1 this gives 2745024, which is stored
            // back as the new seed.
            s = s * 214013u + 2531011u;
            *seed = static_cast<int32_t>(s);
            // Takes 15 bits above the low 16 and divides by 32768, so the result is at least 0 and
            // below 1. For 2745024 the bits are 41, giving 41 / 32768.
            slot = ((s >> 16) & 0x7FFF) * 3.0517578125e-5;
            return 0;
        }
        }
        return 2;
    }

    Lists lists_;
    std::vector<Token> tokens_;
    // Tokens that come from the text itself, without a supplied final ";".
    int32_t textTokens_ = 0;
    int32_t errorStart_ = -1;
    int32_t errorEnd_ = -1;
    Node root_;
    std::map<std::string, double> variables_;
};

// A new Evaluator for each call, so no variable carries over from one text to the next.
inline Outcome evaluate(const std::string& text, Lists lists = Lists())
{
    return Evaluator(lists).run(text);
}

} // namespace expr_model

#endif
