#include "cli/ChineseFont.h"

#include <fontconfig/fontconfig.h>

bool HasChineseFont()
{
    // A configuration of its own, read afresh: the answer follows the fonts installed now (and FONTCONFIG_FILE),
    // and the process's current configuration, which the window's fonts use, is left alone.
    FcConfig* config = FcInitLoadConfigAndFonts();
    if (config == nullptr) {
        return false;
    }
    FcPattern* pattern = FcPatternCreate();
    FcLangSet* languages = FcLangSetCreate();
    FcObjectSet* objects = FcObjectSetBuild(FC_FAMILY, static_cast<char*>(nullptr));
    bool found = false;
    if (pattern != nullptr && languages != nullptr && objects != nullptr &&
        FcLangSetAdd(languages, reinterpret_cast<const FcChar8*>("zh-cn")) &&
        FcPatternAddLangSet(pattern, FC_LANG, languages)) {
        FcFontSet* fonts = FcFontList(config, pattern, objects);
        found = fonts != nullptr && fonts->nfont > 0;
        if (fonts != nullptr) {
            FcFontSetDestroy(fonts);
        }
    }
    if (objects != nullptr) {
        FcObjectSetDestroy(objects);
    }
    if (languages != nullptr) {
        FcLangSetDestroy(languages);
    }
    if (pattern != nullptr) {
        FcPatternDestroy(pattern);
    }
    FcConfigDestroy(config);
    return found;
}

QString NoChineseFontText()
{
    return QStringLiteral("没有能显示中文的字体 (no installed font covers Chinese): sudo apt install %1")
        .arg(QLatin1String(kChineseFontPackage));
}
