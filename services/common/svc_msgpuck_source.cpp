// The one translation unit of the services that holds msgpuck's type tables
// and out-of-line function copies (Debian's libmsgpuck.a is not built as
// position-independent code).
#define MP_SOURCE 1
#include <msgpuck.h>
