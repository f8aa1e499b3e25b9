#include "json/CJson.h"

#include "json/CJsonSeparators.h"

#include <cstring>

namespace {

const QString kTypeList = QStringLiteral("list");

bool isPlainInteger(QStringView text)
{
    if (text.size() > 10) {
        return false;
    }
    if (!text.isEmpty() && text.front() == u'0') {
        return false;
    }
    for (QChar c : text) {
        if (c < u'0' || c > u'9') {
            return false;
        }
    }
    return true;
}

// isPlainInteger() of the text with its one "." taken out.
bool isPlainIntegerWithoutDot(QStringView text, qsizetype dot)
{
    if (text.size() - 1 > 10) {
        return false;
    }
    const QStringView before = text.first(dot);
    const QStringView after = text.sliced(dot + 1);
    const QStringView first = before.isEmpty() ? after : before;
    if (!first.isEmpty() && first.front() == u'0') {
        return false;
    }
    for (QStringView part : {before, after}) {
        for (QChar c : part) {
            if (c < u'0' || c > u'9') {
                return false;
            }
        }
    }
    return true;
}

// The lower-cased text is "true" or "false" (lower-cased, not case-folded). Texts of ASCII letters are compared
// without a copy; lower-casing maps them one to one.
bool readsAsBool(QStringView text)
{
    bool ascii = true;
    for (QChar c : text) {
        ascii = ascii && c.unicode() < 0x80;
    }
    if (ascii) {
        return text.compare(u"true", Qt::CaseInsensitive) == 0 || text.compare(u"false", Qt::CaseInsensitive) == 0;
    }
    const QString lower = text.toString().toLower();
    return lower == u"true" || lower == u"false";
}

} // namespace

namespace corvane::json {

QStringView classifyValue(QStringView text, QString* type)
{
    *type = QStringLiteral("string");
    if (text.startsWith(u'{') && text.endsWith(u'}')) {
        *type = kTypeList;
    }
    if (text.startsWith(u'[') && text.endsWith(u']')) {
        *type = QStringLiteral("array");
        return text;
    }
    if (text.startsWith(u'"') && text.endsWith(u'"')) {
        *type = QStringLiteral("string");
        return text.size() >= 2 ? text.sliced(1, text.size() - 2) : QStringView();
    }
    if (text.isEmpty()) {
        *type = QStringLiteral("string");
        return text;
    }
    // Lower-cased, not case-folded: "falſe" (U+017F is already lower case) stays a string. Lower-casing never
    // shortens a text, so only texts of up to five code units can read as a boolean.
    if (text.size() <= 5 && readsAsBool(text)) {
        *type = QStringLiteral("bool");
        return text;
    }
    if (isPlainInteger(text)) {
        *type = QStringLiteral("long");
        return text;
    }
    // A plain integer has at most ten code units, so only a short text can be a decimal.
    if (text.size() <= 11 && text.count(u'.') == 1 && isPlainIntegerWithoutDot(text, text.indexOf(u'.'))) {
        *type = QStringLiteral("double");
    }
    return text;
}

} // namespace corvane::json

CJson::CJson() : type(kTypeList) {}

CJson::CJson(const QString& name, const QString& value) : type(kTypeList), name(name)
{
    SetValue(value);
}

CJson::~CJson()
{
    Clear();
}

void CJson::Clear()
{
    // Destroy the subtree without recursion: detach every child list onto a work list first, so each node's
    // destructor finds no children of its own.
    std::vector<CJson*> pending;
    pending.swap(children);
    while (!pending.empty()) {
        CJson* node = pending.back();
        pending.pop_back();
        pending.insert(pending.end(), node->children.begin(), node->children.end());
        node->children.clear();
        delete node;
    }
    name.clear();
    value.clear();
    SetBytes(nullptr, 0);
    parseError = ParseError::None;
}

void CJson::SetValue(const QString& text)
{
    const QStringView stored = corvane::json::classifyValue(text, &type);
    value = stored.size() == text.size() ? text : stored.toString();
}

QString CJson::GetName() const
{
    return name;
}

QString CJson::GetValue() const
{
    return value;
}

CJson* CJson::AddChild(const QString& childName, const QString& childValue)
{
    auto* child = new CJson(childName, childValue);
    type = childName.isEmpty() && !childValue.isEmpty() ? QStringLiteral("array") : kTypeList;
    child->parent = this;
    if (children.empty()) {
        children.reserve(4); // most lists are short: one allocation instead of three
    }
    children.push_back(child);
    return child;
}

void CJson::SetBytes(unsigned char* data, qint64 count)
{
    SetBytes(data, count, nullptr);
}

void CJson::SetBytes(unsigned char* data, qint64 count, CJsonByteBlock* block)
{
    if (data != nullptr && block != nullptr) {
        block->Retain();
    }
    if (bytes != nullptr) {
        if (byteCount > 0) {
            // volatile stores so the wipe is not dropped as a dead store before delete[].
            volatile unsigned char* p = bytes;
            for (qint64 i = 0; i < byteCount; ++i) {
                p[i] = 0;
            }
        }
        if (bytesBlock != nullptr) {
            bytesBlock->Release();
        } else {
            delete[] bytes;
        }
    }
    bytes = data;
    byteCount = data != nullptr ? count : 0;
    bytesBlock = data != nullptr ? block : nullptr;
}

void CJsonByteBlock::Retain()
{
    references.fetch_add(1, std::memory_order_relaxed);
}

void CJsonByteBlock::Release()
{
    if (references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        delete this;
    }
}

int CJson::GetChildCount() const
{
    return static_cast<int>(children.size());
}

CJson* CJson::GetChild(int index)
{
    if (index < 0 || static_cast<size_t>(index) >= children.size()) {
        return nullptr;
    }
    return children[static_cast<size_t>(index)];
}

const CJson* CJson::GetChild(int index) const
{
    return const_cast<CJson*>(this)->GetChild(index);
}

CJson* CJson::FindChild(const QString& childName)
{
    for (CJson* child : children) {
        if (child->name == childName) {
            return child;
        }
    }
    return nullptr;
}

const CJson* CJson::FindChild(const QString& childName) const
{
    return const_cast<CJson*>(this)->FindChild(childName);
}

CJson* CJson::FindNode(const QString& findName, const QString& findValue, bool selfOnly)
{
    if (findName.isEmpty() && findValue.isEmpty()) {
        return nullptr;
    }
    auto matches = [&](const CJson* node) {
        if (!findName.isEmpty() && node->name != findName) {
            return false;
        }
        return findValue.isEmpty() || node->value == findValue;
    };
    if (selfOnly) {
        return matches(this) ? this : nullptr;
    }
    // Pre-order walk with an explicit stack (children pushed in reverse so the first child comes out first).
    std::vector<CJson*> stack{this};
    while (!stack.empty()) {
        CJson* node = stack.back();
        stack.pop_back();
        if (matches(node)) {
            return node;
        }
        stack.insert(stack.end(), node->children.rbegin(), node->children.rend());
    }
    return nullptr;
}

const CJson* CJson::FindNode(const QString& findName, const QString& findValue, bool selfOnly) const
{
    return const_cast<CJson*>(this)->FindNode(findName, findValue, selfOnly);
}

CJson::ParseError CJson::GetParseError() const
{
    return parseError;
}
