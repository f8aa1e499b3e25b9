#include "json/CJson.h"

// Writer in progress: the next commit brings the form rules.
QString CJson::ToString() const
{
    return value;
}
