#pragma once

#include <QString>

#include <atomic>
#include <vector>

// CJson: the one tree type of the program.
//
// A node is at the same time a JSON value and, when it has a name, the object member that holds that value.
// Scalar values are kept as text; `type` is a tag derived from the text by SetValue():
//   "list" (an object), "array", "string", "bool", "long", "double".
// Every node may also own one raw byte buffer (`bytes`, `byteCount`), used by file tables for entry contents.
//
// Ownership: a node owns its children; destroying or clearing a node destroys its whole subtree. `parent` is
// not owning. Children keep insertion order; GetChild() and GetChildCount() are O(1).
//
// Byte buffers: a buffer handed to SetBytes() (or stored in `bytes` directly) must come from
// `new unsigned char[n]`; the node zero-fills its `byteCount` bytes and releases it with `delete[]`
// (on Clear(), on SetBytes() and on destruction). A buffer may instead lie inside a CJsonByteBlock shared by
// many nodes (a file table read in one piece): the node zero-fills its bytes the same way and then drops its
// reference to the block.
//
// Text format: Parse() reads compact JSON the way this program's own writer produces it (no escape sequences,
// a member is recognised by a closing quote directly followed by a colon). ToString() writes compact JSON and
// adds no escapes. Neither recurses on the call stack: arbitrarily deep texts and trees are handled with an
// explicit work list. White space (trimmed around texts) is U+0009-U+000D, U+0020, U+1680, U+2000-U+2006,
// U+2008-U+200A, U+2028, U+2029, U+205F and U+3000, whatever the process locale.
//
// Parse failures. Parse() has no result and always terminates. The inputs below cannot be parsed; the parse
// stops at the point where one is met, the nodes filled so far stay in the tree (but see NoSeparator), and
// GetParseError() on the node Parse() was called on reports the reason (ParseError::None after a parse that
// completed):
//   - EmptyMember:   a member list with an empty member (two separators in a row, or a list starting with ",");
//   - NoSeparator:   a member list whose descent would repeat without end: a member is handed a list that is
//                    the same, in the same masking state, as the rest of a list it lies in (e.g. a member whose
//                    value is true, null or a negative number, followed by another member; or members hidden
//                    behind the separator masks, as in x{"a":1,"b":2}). The member that would repeat is not
//                    kept. A member handed a list that is not such a repeat goes on down, whatever tree results;
//                    often it masks or unmasks that list and finds separators there;
//   - UnclosedBrace: an opening "{" whose closing "}" is missing (also inside a string value);
//   - TooDeep:       the text nests bracket pairs ("{...}", "[...]") more than MaxParseDepth deep, counted
//                    before anything is parsed (the tree is then left untouched), or the descent into member
//                    lists goes more than 4 * MaxParseDepth levels deep.
// The error is reset at the start of every Parse() and by Clear().
// Memory holding the byte buffers of several nodes. It starts with one reference, its creator's; every node whose
// buffer lies in it holds one more. The last Release() destroys the block.
class CJsonByteBlock
{
public:
    CJsonByteBlock() = default;
    CJsonByteBlock(const CJsonByteBlock&) = delete;
    CJsonByteBlock& operator=(const CJsonByteBlock&) = delete;

    void Retain();
    void Release();

protected:
    virtual ~CJsonByteBlock() = default;

private:
    std::atomic<long> references{1};
};

class CJson
{
public:
    enum class ParseError
    {
        None,
        EmptyMember,
        NoSeparator,
        UnclosedBrace,
        TooDeep,
    };

    // Deepest nesting of brackets that Parse() accepts (far beyond any document this program handles). Every
    // level of the parse works over the whole text of that level, so the limit also bounds the work.
    static constexpr int MaxParseDepth = 64;

    CJson();
    CJson(const QString& name, const QString& value);
    virtual ~CJson();

    CJson(const CJson&) = delete;
    CJson& operator=(const CJson&) = delete;

    // Destroys all children, empties name and value, zero-fills and frees the byte buffer.
    // `type` and `parent` stay as they were.
    void Clear();

    // Stores the text as the value and derives `type` from it (quoted texts lose one quote at each end).
    void SetValue(const QString& text);
    QString GetName() const;
    QString GetValue() const;

    // Appends a new child CJson(name, value) and returns it. This node becomes "array" when name is empty and
    // value is not, and "list" otherwise.
    CJson* AddChild(const QString& name, const QString& value);

    // Zero-fills and frees the current buffer, then takes ownership of data (no copy); byteCount = count.
    void SetBytes(unsigned char* data, qint64 count);
    // The same for data inside `block` (which may be null: then data came from new[]); the node holds a reference
    // to the block while it keeps the data.
    void SetBytes(unsigned char* data, qint64 count, CJsonByteBlock* block);

    int GetChildCount() const;
    // The child at a 0-based index in insertion order; null when index < 0 or index >= GetChildCount().
    CJson* GetChild(int index);
    const CJson* GetChild(int index) const;
    // The first direct child whose name equals the argument exactly (case-sensitive); null if none.
    CJson* FindChild(const QString& childName);
    const CJson* FindChild(const QString& childName) const;
    // Pre-order search of this subtree (this node first). With name and value both non-empty a node matches when
    // both are equal; with only one non-empty, when that one is equal; with both empty nothing matches.
    // With selfOnly set only this node is tested.
    CJson* FindNode(const QString& findName, const QString& findValue, bool selfOnly);
    const CJson* FindNode(const QString& findName, const QString& findValue, bool selfOnly) const;

    // Fills this node (normally a new, empty one) from a compact JSON text. See "Parse failures" above.
    void Parse(const QString& text);
    // Splits a member list and appends one parsed child per member to node. A failure is recorded on node.
    static void ParseMembers(CJson* node, const QString& text);
    // Reason the last Parse()/ParseMembers() on this node stopped early, or ParseError::None.
    ParseError GetParseError() const;

    // Removes the separator masks from a text that holds any; otherwise hides every "," and ":" inside
    // bracketed segments behind the masks "t%2Cm%2Cp" and "t%3Am%3Ap". An opening "{" without its closing
    // "}" ends the masking there; the rest of the text is kept as it is.
    static QString ToggleSeparatorMasks(const QString& text);

    // Compact JSON text of this node and its subtree; the node is not changed.
    QString ToString() const;

    QString type;
    QString name;
    QString value;
    unsigned char* bytes = nullptr;
    qint64 byteCount = 0;
    CJson* parent = nullptr;

private:
    std::vector<CJson*> children;
    CJsonByteBlock* bytesBlock = nullptr; // the block `bytes` lies in; null for a buffer of its own
    ParseError parseError = ParseError::None;

    friend class CJsonParser;
};
