// Fuzzes the info service's Base64 codec and the handling of its replies.
//
// 1. The input as Base64 characters: DecodeBytes stays within DecodedCapacity and ends with a zero byte;
//    DecodeText takes the same characters as text.
// 2. The input as bytes: EncodeBytes with a line width taken from the input stays within EncodedCapacity and
//    decodes back to the input.
// 3. The input as a reply body, and the input wrapped as an envelope ("x" + its Base64): read, unwrapped,
//    parsed and applied to a configuration. A reply that is refused leaves the configuration exactly as it
//    was; an accepted one changes only the six values, and a link only to an http or https address.
#include "net/Base64.h"
#include "net/HttpClient.h"
#include "net/InfoRefresh.h"
#include "package/SavePackage.h"
#include "json/CJson.h"

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

const char kAreaMsg[] =
    "{\"GAME\":{\"NAME\":\"Game\",\"VERSION\":\"1.0\",\"ICON\":\"icon.png\",\"MESSAGE\":\"packaged description\","
    "\"TANHKS\":\"packaged credits\",\"CONTACT\":\"packaged contact\",\"URL\":{\"TANHKS\":\"http://credits.example/\","
    "\"MORE\":\"http://more.example/\",\"RAIDERS\":\"http://raiders.example/\"}},\"ZIP\":\"com.example.game\","
    "\"APPNUM\":1234}";

void check(bool condition)
{
    if (!condition) {
        std::abort();
    }
}

const CJson* at(const CJson* node, std::initializer_list<const char*> path)
{
    for (const char* key : path) {
        node = node ? node->FindChild(QLatin1String(key)) : nullptr;
    }
    return node;
}

// Every node's name and, except for the six replaceable values, its value and type must be as packaged.
void checkShape(const CJson* packaged, const CJson* config)
{
    std::vector<std::pair<const CJson*, const CJson*>> stack{{packaged, config}};
    while (!stack.empty()) {
        auto [a, b] = stack.back();
        stack.pop_back();
        check(a->name == b->name && a->GetChildCount() == b->GetChildCount());
        for (int i = 0; i < a->GetChildCount(); ++i) {
            stack.emplace_back(a->GetChild(i), b->GetChild(i));
        }
    }
    for (const char* key : {"NAME", "VERSION", "ICON"}) {
        check(at(config, {"GAME", key})->value == at(packaged, {"GAME", key})->value);
    }
    check(at(config, {"ZIP"})->value == at(packaged, {"ZIP"})->value);
    check(at(config, {"APPNUM"})->value == at(packaged, {"APPNUM"})->value);
    for (const char* key : {"TANHKS", "MORE", "RAIDERS"}) {
        const QString link = at(config, {"GAME", "URL", key})->GetValue();
        check(link == at(packaged, {"GAME", "URL", key})->GetValue() || IsWebLink(link));
        check(link.startsWith(QLatin1String("http://"), Qt::CaseInsensitive) ||
              link.startsWith(QLatin1String("https://"), Qt::CaseInsensitive));
    }
}

// A copy of the packaged configuration (names, values and type tags), made without parsing its constant text again.
void copyTree(const CJson* from, CJson* to)
{
    to->type = from->type;
    for (int i = 0; i < from->GetChildCount(); ++i) {
        const CJson* child = from->GetChild(i);
        copyTree(child, to->AddChild(child->name, child->value));
    }
}

// Every node of config has the name, value and type tag of its packaged node, the same number of children and no
// byte buffer: the configuration is exactly as packaged. (Recursive: the tree is three levels deep.)
bool sameTree(const CJson* packaged, const CJson* config)
{
    if (packaged->name != config->name || packaged->value != config->value || packaged->type != config->type ||
        packaged->GetChildCount() != config->GetChildCount() || config->bytes != nullptr || config->byteCount != 0) {
        return false;
    }
    for (int i = 0; i < packaged->GetChildCount(); ++i) {
        if (!sameTree(packaged->GetChild(i), config->GetChild(i))) {
            return false;
        }
    }
    return true;
}

// Puts the packaged values and type tags back into a configuration of the packaged shape (checkShape passed).
void putBack(const CJson* packaged, CJson* config)
{
    config->value = packaged->value;
    config->type = packaged->type;
    for (int i = 0; i < packaged->GetChildCount(); ++i) {
        putBack(packaged->GetChild(i), config->GetChild(i));
    }
}

// config starts as a copy of packaged and is as packaged again when this returns.
void applyReply(const QString& replyText, const CJson* packaged, CJson* config)
{
    std::unique_ptr<CJson> reply(ParseEnvelopeReply(replyText));
    check(reply != nullptr);
    const bool fillAgain = ApplyInfoReply(config, reply.get());
    const CJson* code = reply->FindChild(QStringLiteral("Code"));
    if (fillAgain) {
        check(code && code->GetValue() == QStringLiteral("1") && reply->FindChild(QStringLiteral("Data")));
        checkShape(packaged, config);
        // The next input starts from the packaged configuration again; nothing but the values may have changed.
        putBack(packaged, config);
        check(sameTree(packaged, config));
    } else {
        check(sameTree(packaged, config));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::unique_ptr<CJson> packaged(ParseAreaMsg(kAreaMsg, sizeof(kAreaMsg) - 1));
    check(packaged != nullptr);
    // The configuration the replies are applied to: one copy, put back after every reply (applyReply).
    static const std::unique_ptr<CJson> config = [] {
        auto copy = std::make_unique<CJson>();
        copy->name = packaged->name;
        copy->value = packaged->value;
        copyTree(packaged.get(), copy.get());
        check(sameTree(packaged.get(), copy.get()));
        return copy;
    }();
    if (size > 64 * 1024) {
        return 0;
    }
    const int count = static_cast<int>(size);
    const char* chars = reinterpret_cast<const char*>(data);

    {
        std::vector<unsigned char> out(static_cast<size_t>(CBase64::DecodedCapacity(count)) + 1, 0xA5);
        const int written = CBase64::DecodeBytes(chars, count, out.data());
        check(written >= 0 && written < static_cast<int>(out.size()) - 1);
        check(out[static_cast<size_t>(written)] == 0 && out.back() == 0xA5);
        (void)CBase64::DecodeText(QString::fromLatin1(chars, count));
    }
    {
        const int width = size > 0 ? static_cast<int>(data[0]) - 8 : 0;
        std::vector<char> text(static_cast<size_t>(CBase64::EncodedCapacity(count, width)) + 1, '#');
        const int written = CBase64::EncodeBytes(data, count, text.data(), width);
        check(written >= 0 && written < static_cast<int>(text.size()) - 1);
        check(text[static_cast<size_t>(written)] == 0 && text.back() == '#');
        std::vector<unsigned char> back(static_cast<size_t>(CBase64::DecodedCapacity(written)), 0);
        const int decoded = CBase64::DecodeBytes(text.data(), written, back.data());
        check(decoded == count && (count == 0 || std::equal(back.begin(), back.begin() + count, data)));
    }
    const QByteArray body(chars, count);
    applyReply(ReadReplyText(body), packaged.get(), config.get());
    const QByteArray base64 = body.toBase64();
    QString envelope;
    envelope.reserve(base64.size() + 1);
    envelope += u'x';
    envelope += QLatin1String(base64);
    applyReply(envelope, packaged.get(), config.get());
    return 0;
}
