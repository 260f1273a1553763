/*
 * Joins the two parts with ": ", reserving the final length up front.
 */
#include "errors/result.h"

std::string with_context(std::string_view context, std::string_view detail) {
    std::string text;
    text.reserve(context.size() + 2 + detail.size());
    text.append(context).append(": ").append(detail);
    return text;
}
