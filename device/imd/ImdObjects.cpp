// Property-list objects of the binding: reference-counted values, converted to and from libplist nodes at the
// edges (device values, application lists, XML data).
#include "compat/PlistCompat.h"
#include "device/imd/ImdInternal.h"

#include <QString>
#include <QStringDecoder>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <string_view>
#include <unordered_map>

namespace {

// Counts the objects that exist now, interned strings excepted: the AppleObject constructor adds
// one and the destructor takes one away. LiveObjects reports it, so a value that does not return
// to where it started points to a reference that was not released.
std::atomic<std::int64_t> g_live{0};

// Interned strings live as long as the process. The map is never destroyed, so that its strings stay reachable
// for the leak checker after static destructors have run.
std::mutex& InternLock()
{
    static auto* lock = new std::mutex;
    return *lock;
}
// Maps a string's text to its one interned object. Hold InternLock for the lookup as well as for
// the insert.
std::unordered_map<std::string, AppleObject*>& InternTable()
{
    static auto* table = new std::unordered_map<std::string, AppleObject*>;
    return *table;
}

bool IsUtf8(std::string_view text)
{
    // Stateless makes a sequence that is cut off at the end count as an error; a stateful decoder
    // would keep the partial bytes and wait for more input.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // The decoder's call operator returns a lazy result, and the decoding runs when that is
    // converted to a QString. Without this variable hasError() would be asked before anything had
    // been decoded.
    QString decoded = decoder(QByteArrayView(text.data(), static_cast<qsizetype>(text.size())));
    return !decoder.hasError();
}

// Does not fail on malformed input: fromUtf8 puts replacement characters in place of invalid
// bytes.
QString ToQString(const std::string& text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Copies a libplist tree into objects of our own, depth first, so the result does not depend on
// the node afterwards. The caller gets one reference. A null from any child makes the whole
// conversion null: a node of an unsupported type deep in the tree is not silently dropped.
AppleObject* FromPlistAt(plist_t node, int depth)
{
    // The root is at depth 0, so 257 nested levels pass and the 258th fails. The limit bounds the
    // recursion here and, for trees built this way, in the destructor too.
    if (node == nullptr || depth > imd::kMaxDepth) {
        return nullptr;
    }
    switch (plist_get_node_type(node)) {
    case PLIST_STRING:
    case PLIST_KEY: {
        std::uint64_t length = 0;
        const char* text = plist_get_string_ptr(node, &length);
        return imd::NewString(text != nullptr ? std::string(text, length) : std::string());
    }
    case PLIST_DATA: {
        auto* object = new AppleObject(imd::ObjectKind::Data);
        std::uint64_t length = 0;
        const char* bytes = plist_get_data_ptr(node, &length);
        if (bytes != nullptr && length > 0) {
            object->bytes.assign(reinterpret_cast<const std::uint8_t*>(bytes),
                                 reinterpret_cast<const std::uint8_t*>(bytes) + length);
        }
        return object;
    }
    case PLIST_BOOLEAN: {
        auto* object = new AppleObject(imd::ObjectKind::Boolean);
        std::uint8_t value = 0;
        plist_get_bool_val(node, &value);
        object->boolean = value != 0;
        return object;
    }
    case PLIST_UINT: {
        auto* object = new AppleObject(imd::ObjectKind::Integer);
        plist_get_uint_val(node, &object->integer);
        return object;
    }
    // A UID becomes a plain Integer, so ToPlistAt writes it back as an ordinary integer node.
    case PLIST_UID: {
        auto* object = new AppleObject(imd::ObjectKind::Integer);
        plist_get_uid_val(node, &object->integer);
        return object;
    }
    case PLIST_REAL: {
        auto* object = new AppleObject(imd::ObjectKind::Real);
        plist_get_real_val(node, &object->real);
        return object;
    }
    case PLIST_DATE: {
        auto* object = new AppleObject(imd::ObjectKind::Date);
        std::int32_t sec = 0;
        std::int32_t usec = 0;
        plist_get_date_val(node, &sec, &usec);
        // Seconds and microseconds are joined into one number: sec -1 with usec 750000 gives
        // -0.25. ToPlistAt splits it the same way.
        object->real = static_cast<double>(sec) + static_cast<double>(usec) / 1e6;
        return object;
    }
    case PLIST_ARRAY: {
        auto* object = new AppleObject(imd::ObjectKind::Array);
        const std::uint32_t count = plist_array_get_size(node);
        object->items.reserve(count);
        for (std::uint32_t i = 0; i < count; ++i) {
            AppleObject* item = FromPlistAt(plist_array_get_item(node, i), depth + 1);
            if (item == nullptr) {
                // Releasing the partly filled array also releases the items already put into it,
                // as its destructor owns them.
                imd::Release(object);
                return nullptr;
            }
            object->items.push_back(item);
        }
        return object;
    }
    case PLIST_DICT: {
        // The dictionary owns each converted value as soon as DictionaryTake has run, so on
        // failure one Release frees everything gathered so far. The iterator is a separate
        // allocation and has to be freed on both ways out.
        AppleObject* object = imd::NewDictionary();
        plist_dict_iter iter = nullptr;
        plist_dict_new_iter(node, &iter);
        if (iter == nullptr) {
            return object;
        }
        for (;;) {
            char* key = nullptr;
            plist_t value = nullptr;
            plist_dict_next_item(node, iter, &key, &value);
            // A null key is how libplist marks the end of the iteration. Each key handed out is an
            // allocated copy to be freed here, while the value still belongs to the node.
            if (key == nullptr) {
                break;
            }
            std::string keyText(key);
            std::free(key);
            AppleObject* converted = FromPlistAt(value, depth + 1);
            if (converted == nullptr) {
                std::free(iter);
                imd::Release(object);
                return nullptr;
            }
            imd::DictionaryTake(object, imd::NewString(std::move(keyText)), converted);
        }
        std::free(iter);
        return object;
    }
    default:
        return nullptr;
    }
}

// Builds a new libplist tree that the caller frees with plist_free. As in FromPlistAt, a child
// that cannot be converted makes the whole result null, and the container built so far is freed
// together with the children it has taken over.
plist_t ToPlistAt(AppleObject* object, int depth)
{
    if (object == nullptr || depth > imd::kMaxDepth) {
        return nullptr;
    }
    switch (object->kind) {
    case imd::ObjectKind::String:
        return plist_new_string(object->text.c_str());
    case imd::ObjectKind::Data:
        return plist_new_data(reinterpret_cast<const char*>(object->bytes.data()), object->bytes.size());
    case imd::ObjectKind::Boolean:
        return plist_new_bool(object->boolean ? 1 : 0);
    case imd::ObjectKind::Integer:
        return plist_new_uint(object->integer);
    case imd::ObjectKind::Real:
        return plist_new_real(object->real);
    case imd::ObjectKind::Date: {
        // Floor, not truncation, keeps the microseconds from going negative: -0.25 splits into -1
        // second and 750000 microseconds.
        double whole = std::floor(object->real);
        // Written as a negated range test so that NaN, which fails both comparisons, is refused as
        // well. Converting an out-of-range double to int32 would be undefined.
        if (!(whole >= std::numeric_limits<std::int32_t>::min() && whole <= std::numeric_limits<std::int32_t>::max())) {
            return nullptr;
        }
        auto usec = static_cast<std::int32_t>(std::lround((object->real - whole) * 1e6));
        // Rounding can reach a full second: a fraction of 0.9999997 gives 1000000, which is held
        // at 999999 so that the microseconds stay within their second.
        return plist_new_date(static_cast<std::int32_t>(whole), std::min(usec, 999999));
    }
    case imd::ObjectKind::Array: {
        plist_t array = plist_new_array();
        for (AppleObject* item : object->items) {
            plist_t converted = ToPlistAt(item, depth + 1);
            if (converted == nullptr) {
                plist_free(array);
                return nullptr;
            }
            // The array takes over the converted node, so it must not be freed separately after
            // this.
            plist_array_append_item(array, converted);
        }
        return array;
    }
    case imd::ObjectKind::Dictionary: {
        plist_t dict = plist_new_dict();
        for (auto& [key, value] : object->entries) {
            // A key that is not a string has no plist form and fails the conversion of the whole
            // dictionary.
            const std::string* keyText = imd::StringText(key);
            plist_t converted = keyText != nullptr ? ToPlistAt(value, depth + 1) : nullptr;
            if (converted == nullptr) {
                plist_free(dict);
                return nullptr;
            }
            plist_dict_set_item(dict, keyText->c_str(), converted);
        }
        return dict;
    }
    }
    return nullptr;
}

// ---- entry points ------------------------------------------------------------------------------------------------

AppleObject* MakeConstantString(const char* text)
{
    if (text == nullptr) {
        return nullptr;
    }
    // Held from the lookup to the insert, so that two threads asking for the same text get the
    // same object.
    std::lock_guard guard(InternLock());
    auto& table = InternTable();
    auto found = table.find(text);
    if (found != table.end()) {
        return found->second;
    }
    auto* object = new AppleObject(imd::ObjectKind::String);
    // Undoes the constructor's count. The destructor will not do it, because Release leaves
    // immortal objects alone.
    --g_live; // interned strings are not counted as live objects
    object->immortal = true;
    object->text = text;
    table.emplace(object->text, object);
    return object;
}

// Gives a new string with one reference for the caller, or null for null text, an encoding other
// than UTF-8 or bytes that are not valid UTF-8. The allocator argument is ignored.
AppleObject* StringCreateWithCString(void*, const char* text, std::uint32_t encoding)
{
    if (text == nullptr || encoding != kAppleEncodingUtf8 || !IsUtf8(text)) {
        return nullptr;
    }
    return imd::NewString(text);
}

AppleObject* ObjectRetain(AppleObject* object)
{
    imd::Retain(object);
    return object;
}

void ObjectRelease(AppleObject* object)
{
    imd::Release(object);
}

AppleTypeId GetTypeId(AppleObject* object)
{
    // ObjectKind starts at 1, which leaves 0 to mean "no object"; it equals none of the ids
    // returned by the type-id functions below.
    return object == nullptr ? 0 : static_cast<AppleTypeId>(object->kind);
}
AppleTypeId StringTypeId()
{
    return static_cast<AppleTypeId>(imd::ObjectKind::String);
}
AppleTypeId DictionaryTypeId()
{
    return static_cast<AppleTypeId>(imd::ObjectKind::Dictionary);
}
AppleTypeId DataTypeId()
{
    return static_cast<AppleTypeId>(imd::ObjectKind::Data);
}

// Counts UTF-16 code units, not stored bytes: an e with an acute accent is two bytes but length 1,
// and an emoji outside the basic plane is four bytes but length 2. A buffer for StringGetCString
// can therefore not be sized from this number alone.
AppleIndex StringGetLength(AppleObject* string)
{
    const std::string* text = imd::StringText(string);
    return text == nullptr ? 0 : ToQString(*text).size();
}

bool StringGetCString(AppleObject* string, char* buffer, AppleIndex size, std::uint32_t encoding)
{
    const std::string* text = imd::StringText(string);
    // The size must cover the terminator too: "abc" needs 4. The size <= 0 test has to come before
    // the cast, which would turn a negative size into a huge one. On failure the buffer is left
    // untouched.
    if (text == nullptr || buffer == nullptr || encoding != kAppleEncodingUtf8 || size <= 0 ||
        static_cast<std::uint64_t>(size) < text->size() + 1) {
        return false;
    }
    std::memcpy(buffer, text->c_str(), text->size() + 1);
    return true;
}

std::int32_t StringCompare(AppleObject* a, AppleObject* b, std::uint32_t options)
{
    const std::string* left = imd::StringText(a);
    const std::string* right = imd::StringText(b);
    if (left == nullptr || right == nullptr) {
        // Not comparable: order non-strings first, and never report them equal to a string.
        return left == right ? 0 : (left == nullptr ? -1 : 1);
    }
    // Case-insensitivity is the one option looked at; other bits have no effect.
    const Qt::CaseSensitivity cs =
        (options & kAppleCompareCaseInsensitive) != 0 ? Qt::CaseInsensitive : Qt::CaseSensitive;
    // Compares by code unit, without regard to locale, and then reduces the result to -1, 0 or 1.
    const int result = QString::compare(ToQString(*left), ToQString(*right), cs);
    return result < 0 ? -1 : (result > 0 ? 1 : 0);
}

// The capacity and callback arguments are ignored: keys and values are always retained and
// compared in this file's own way.
AppleObject* DictionaryCreateMutable(void*, AppleIndex, const void*, const void*)
{
    return imd::NewDictionary();
}

void DictionaryAddValue(AppleObject* dictionary, AppleObject* key, AppleObject* value)
{
    if (dictionary == nullptr || dictionary->kind != imd::ObjectKind::Dictionary || key == nullptr ||
        value == nullptr) {
        return;
    }
    // DictionaryTake consumes one reference to each, so they are taken here first and the caller
    // keeps its own. If the key is already present, DictionaryTake drops both again and the counts
    // end where they began.
    imd::Retain(key);
    imd::Retain(value);
    imd::DictionaryTake(dictionary, key, value);
}

// Searches linearly and returns a borrowed reference, valid while the dictionary holds the value.
// Keys match when they are the same object or two strings with equal text; a key of another kind
// matches by identity alone. Null means absent, since the paths that add entries do not store null
// values.
AppleObject* DictionaryGetValue(AppleObject* dictionary, AppleObject* key)
{
    if (dictionary == nullptr || dictionary->kind != imd::ObjectKind::Dictionary || key == nullptr) {
        return nullptr;
    }
    const std::string* keyText = imd::StringText(key);
    for (auto& [existing, value] : dictionary->entries) {
        if (existing == key) {
            return value;
        }
        const std::string* existingText = imd::StringText(existing);
        if (keyText != nullptr && existingText != nullptr && *existingText == *keyText) {
            return value;
        }
    }
    return nullptr;
}

AppleIndex DictionaryGetCount(AppleObject* dictionary)
{
    if (dictionary == nullptr || dictionary->kind != imd::ObjectKind::Dictionary) {
        return 0;
    }
    return static_cast<AppleIndex>(dictionary->entries.size());
}

// The caller provides arrays with room for DictionaryGetCount entries; either may be null if it is
// not wanted. keys[i] belongs to values[i], in the order of insertion, and the references are
// borrowed.
void DictionaryGetKeysAndValues(AppleObject* dictionary, AppleObject** keys, AppleObject** values)
{
    if (dictionary == nullptr || dictionary->kind != imd::ObjectKind::Dictionary) {
        return;
    }
    std::size_t i = 0;
    for (auto& [key, value] : dictionary->entries) {
        if (keys != nullptr) {
            keys[i] = key;
        }
        if (values != nullptr) {
            values[i] = value;
        }
        ++i;
    }
}

AppleObject* DataCreate(void*, const std::uint8_t* bytes, AppleIndex length)
{
    // A null pointer is accepted with length 0 and gives an empty data object.
    if (length < 0 || (bytes == nullptr && length > 0)) {
        return nullptr;
    }
    auto* object = new AppleObject(imd::ObjectKind::Data);
    if (length > 0) {
        object->bytes.assign(bytes, bytes + length);
    }
    return object;
}

// The pointer goes into the object's own storage: it is valid only while the object lives, and may
// be null for empty data.
const std::uint8_t* DataGetBytePtr(AppleObject* data)
{
    if (data == nullptr || data->kind != imd::ObjectKind::Data) {
        return nullptr;
    }
    return data->bytes.data();
}

AppleIndex DataGetLength(AppleObject* data)
{
    if (data == nullptr || data->kind != imd::ObjectKind::Data) {
        return 0;
    }
    return static_cast<AppleIndex>(data->bytes.size());
}

// Goes through a temporary libplist tree and copies the XML into a Data object owned by the
// caller. Null when ToPlist refuses the object or libplist yields no text.
AppleObject* PropertyListCreateXmlData(void*, AppleObject* propertyList)
{
    plist_t node = imd::ToPlist(propertyList);
    if (node == nullptr) {
        return nullptr;
    }
    char* xml = nullptr;
    std::uint32_t length = 0;
    plist_to_xml(node, &xml, &length);
    plist_free(node);
    if (xml == nullptr) {
        return nullptr;
    }
    auto* data = new AppleObject(imd::ObjectKind::Data);
    data->bytes.assign(reinterpret_cast<const std::uint8_t*>(xml), reinterpret_cast<const std::uint8_t*>(xml) + length);
    // libplist allocated this buffer, so it is given back through the plist helper and not with
    // delete.
    corvane::FreePlistBuffer(xml);
    return data;
}

AppleObject* PropertyListCreateFromXmlData(void*, AppleObject* data, std::uint32_t, AppleObject** errorString)
{
    if (errorString != nullptr) {
        *errorString = nullptr;
    }
    // plist_from_xml takes a 32-bit length, so larger data is refused here; the cast below would
    // otherwise cut the length short.
    if (data == nullptr || data->kind != imd::ObjectKind::Data || data->bytes.empty() ||
        data->bytes.size() > std::numeric_limits<std::uint32_t>::max()) {
        return nullptr;
    }
    plist_t node = nullptr;
    plist_from_xml(
        reinterpret_cast<const char*>(data->bytes.data()), static_cast<std::uint32_t>(data->bytes.size()), &node);
    if (node == nullptr) {
        return nullptr;
    }
    AppleObject* object = imd::FromPlist(node);
    // FromPlist has copied everything it needs, so the tree can go even though the object lives
    // on.
    plist_free(node);
    return object;
}

} // namespace

AppleObject::AppleObject(imd::ObjectKind k) : kind(k)
{
    ++g_live;
}

// Gives up the references held by a dictionary or an array. A child whose last reference this was
// is deleted in turn, so a tree is torn down recursively.
AppleObject::~AppleObject()
{
    for (auto& [key, value] : entries) {
        imd::Release(key);
        imd::Release(value);
    }
    for (AppleObject* item : items) {
        imd::Release(item);
    }
    --g_live;
}

namespace imd {

// Stores the text as it is, without a UTF-8 check; StringCreateWithCString does that check before
// it calls this. The new object starts with one reference, which belongs to the caller.
AppleObject* NewString(std::string text)
{
    auto* object = new AppleObject(ObjectKind::String);
    object->text = std::move(text);
    return object;
}

AppleObject* NewDictionary()
{
    return new AppleObject(ObjectKind::Dictionary);
}

void Retain(AppleObject* object)
{
    if (object != nullptr && !object->immortal) {
        // Relaxed order is enough: the caller already holds a reference, so the object cannot
        // vanish meanwhile, and nothing else is read on the strength of the new count.
        object->refs.fetch_add(1, std::memory_order_relaxed);
    }
}

void Release(AppleObject* object)
{
    if (object == nullptr || object->immortal) {
        return;
    }
    // fetch_sub returns the count before the subtraction, so 1 means this was the last reference.
    // The acquire-release order makes what other threads wrote before their own Release visible to
    // the thread that deletes.
    if (object->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        delete object;
    }
}

// The dictionary must be a real one and the key not null; DictionaryAddValue checks this for
// outside callers. Both references are used up either way, so the caller must not touch key or
// value afterwards unless it holds another reference.
void DictionaryTake(AppleObject* dictionary, AppleObject* key, AppleObject* value)
{
    if (DictionaryGetValue(dictionary, key) != nullptr) {
        Release(key);
        Release(value);
        return;
    }
    dictionary->entries.emplace_back(key, value);
}

// Like DictionaryGetValue but with plain text as the key, which spares the caller a temporary
// string object. Keys that are not strings are skipped, and the result is borrowed.
AppleObject* DictionaryFind(AppleObject* dictionary, const std::string& key)
{
    if (dictionary == nullptr || dictionary->kind != ObjectKind::Dictionary) {
        return nullptr;
    }
    for (auto& [existing, value] : dictionary->entries) {
        const std::string* text = StringText(existing);
        if (text != nullptr && *text == key) {
            return value;
        }
    }
    return nullptr;
}

// The pointer goes into the object and must not outlive it.
const std::string* StringText(AppleObject* object)
{
    return object != nullptr && object->kind == ObjectKind::String ? &object->text : nullptr;
}

AppleObject* FromPlist(plist_t node)
{
    return FromPlistAt(node, 0);
}

plist_t ToPlist(AppleObject* object)
{
    return ToPlistAt(object, 0);
}

std::int64_t LiveObjects()
{
    return g_live.load();
}

// Sets only the object entries of the table. What the Create functions return carries a reference
// that the caller releases through CFRelease; what CFDictionaryGetValue and
// CFDictionaryGetKeysAndValues hand out is borrowed. Constant strings ignore both CFRetain and
// CFRelease.
void FillObjectEntryPoints(AppleApi& api)
{
    api.__CFStringMakeConstantString = MakeConstantString;
    api.CFStringCreateWithCString = StringCreateWithCString;
    api.CFRetain = ObjectRetain;
    api.CFRelease = ObjectRelease;
    api.CFGetTypeID = GetTypeId;
    api.CFStringGetTypeID = StringTypeId;
    api.CFDictionaryGetTypeID = DictionaryTypeId;
    api.CFDataGetTypeID = DataTypeId;
    api.CFStringGetLength = StringGetLength;
    api.CFStringGetCString = StringGetCString;
    api.CFStringCompare = StringCompare;
    api.CFDictionaryCreateMutable = DictionaryCreateMutable;
    api.CFDictionaryAddValue = DictionaryAddValue;
    api.CFDictionaryGetValue = DictionaryGetValue;
    api.CFDictionaryGetCount = DictionaryGetCount;
    api.CFDictionaryGetKeysAndValues = DictionaryGetKeysAndValues;
    api.CFDataCreate = DataCreate;
    api.CFDataGetBytePtr = DataGetBytePtr;
    api.CFDataGetLength = DataGetLength;
    api.CFPropertyListCreateXMLData = PropertyListCreateXmlData;
    api.CFPropertyListCreateFromXMLData = PropertyListCreateFromXmlData;
}

} // namespace imd
