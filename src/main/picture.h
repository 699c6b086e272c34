// The picture the "biscottino" action prints: 43 lines of 100 characters,
// drawn with . , : ; + * ? % S # @ and joined by line feeds, with no line
// feed after the last line.
#pragma once

#include <string_view>

namespace pelto {

std::string_view biscottinoPicture();

}  // namespace pelto
