#include "json/CJson.h"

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

} // namespace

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
    value = text;
    type = QStringLiteral("string");
    if (text.startsWith(u'{') && text.endsWith(u'}')) {
        type = kTypeList;
    }
    if (text.startsWith(u'[') && text.endsWith(u']')) {
        type = QStringLiteral("array");
        return;
    }
    if (text.startsWith(u'"') && text.endsWith(u'"')) {
        type = QStringLiteral("string");
        value = text.size() >= 2 ? text.mid(1, text.size() - 2) : QString();
        return;
    }
    if (text.isEmpty()) {
        type = QStringLiteral("string");
        return;
    }
    // Lower-cased, not case-folded: "falſe" (U+017F is already lower case) stays a string. Lower-casing never
    // shortens a text, so only texts of up to five code units need the copy.
    if (text.size() <= 5) {
        const QString lower = text.toLower();
        if (lower == u"true" || lower == u"false") {
            type = QStringLiteral("bool");
            return;
        }
    }
    if (isPlainInteger(text)) {
        type = QStringLiteral("long");
        return;
    }
    // A plain integer has at most ten code units, so only a short text can be a decimal.
    if (text.size() <= 11 && text.count(u'.') == 1) {
        QString digits = text;
        digits.remove(u'.');
        if (isPlainInteger(digits)) {
            type = QStringLiteral("double");
        }
    }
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
