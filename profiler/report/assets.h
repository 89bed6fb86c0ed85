#pragma once
// The report page's front-end framework (style sheet and script) and its DOM library, embedded
// at build time from web/node_modules so that a report opens with no network at all. The
// scripts are ready to be placed inside a <script> element and the style sheet inside a
// <style> element: the build has made sure neither can end its element early.

#include <string_view>

namespace kestrovin::report::assets {

extern const std::string_view FOUNDATION_CSS;
extern const std::string_view JQUERY_JS;
extern const std::string_view FOUNDATION_JS;

}  // namespace kestrovin::report::assets
