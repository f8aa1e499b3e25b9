#include "json/CJson.h"

// Parser in progress: the next commit brings the masking parser.
void CJson::Parse(const QString& text)
{
    parseError = ParseError::None;
    SetValue(text.trimmed());
}

void CJson::ParseMembers(CJson* node, const QString& text)
{
    node->AddChild(QString(), text);
}

QString CJson::ToggleSeparatorMasks(const QString& text)
{
    return text;
}
