// Cookie records, the "Cookie" request header and "Set-Cookie" values.
#include "tibera_cookie.h"
