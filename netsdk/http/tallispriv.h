/* Tallis internals reached by the response-parser fuzz target. */
#ifndef NETSDK_HTTP_TALLISPRIV_H
#define NETSDK_HTTP_TALLISPRIV_H

#include "netsdk/http/tallis.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Hands received response bytes to the client as its connection would, starting a GET response when the
   client is idle; length 0 with end set is the peer's close. Returns the bytes taken (0 when the buffer is
   full or no response is being read). Redirects are not followed when 'rmax' is 0. */
int32_t TallisFeedResponse(TallisRefT* ref, const char* data, int32_t length, int32_t end);

#ifdef __cplusplus
}
#endif

#endif
