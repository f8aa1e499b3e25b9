#pragma once

#include "json/CJson.h"

#include <QString>

#include <ostream>

// One line per tree: "type|name|value" for a node, its children in [...] separated by ";".
QString dumpTree(const CJson& node);

// A chain of `depth` nodes named "a" below root, the last one holding the value "1".
void buildChain(CJson& root, int depth);

inline void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}

inline const char* errorName(CJson::ParseError error)
{
    switch (error) {
    case CJson::ParseError::None:
        return "None";
    case CJson::ParseError::EmptyMember:
        return "EmptyMember";
    case CJson::ParseError::NoSeparator:
        return "NoSeparator";
    case CJson::ParseError::UnclosedBrace:
        return "UnclosedBrace";
    case CJson::ParseError::TooDeep:
        return "TooDeep";
    }
    return "?";
}
