// The one translation unit that holds msgpuck's type tables and the
// out-of-line copies of its functions.  Debian's libmsgpuck.a is not built
// as position-independent code, so the shared library cannot take it; the
// header emits the same definitions when MP_SOURCE is set.

#define MP_SOURCE 1
#include <msgpuck.h>
