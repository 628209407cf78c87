/* A small read-only XML reader that works on the received text itself: no tree, no allocation.
   A position is a pointer to the '<' of an element inside a NUL-terminated text, or null. Nothing is
   read past the terminating NUL. */
#ifndef NETSDK_XML_XML_H
#define NETSDK_XML_XML_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The element at the end of a dotted path ("root.device", "%*:Envelope.%*:Body"), searched from
   position (a path starting with '.' searches the children of the element at position); a path that
   ends with '.' gives the position of the element's content. Null when not found. */
const char* XmlFind(const char* position, const char* path);
/* The next element at the same level with the same name, or null. */
const char* XmlNext(const char* element);
/* The position after the element at position (end tag or self-closing tag), following blanks
   skipped; null at the end of the text or when position is not at '<'. completed (may be null) is
   set to 1 when the element was closed before the text ended, else 0. */
const char* XmlSkip(const char* position, int32_t* completed);
const char* XmlSkipElement(const char* position);

/* The element's content into buffer (at most size - 1 characters, entities decoded, CDATA copied
   as it is, trailing blanks removed): its length. No element or no content: the default is copied
   (a null default gives -1). No buffer or size below 1: -1. */
int32_t XmlContentGetString(const char* element, char* buffer, int32_t size, const char* defaultValue);
/* Content "a.b.c.d" as a 32-bit value with a in the high byte; otherwise the default. */
uint32_t XmlContentGetAddress(const char* element, uint32_t defaultValue);
/* Content as a signed decimal ('+' and '-' optional); no content: the default. */
int64_t XmlContentGetInteger(const char* element, int64_t defaultValue);

/* The attribute's value into buffer (quoted or bare, entities decoded, at most size - 1
   characters): its length. Absent attribute: the default (a null default gives -1). No buffer or
   size below 1: -1. */
int32_t XmlAttribGetString(const char* element, const char* name, char* buffer, int32_t size,
                           const char* defaultValue);
/* The position just after "name=" (and blanks) in the element's start tag, or null. */
const char* XmlAttrFind(const char* element, const char* name);

#ifdef __cplusplus
}
#endif

#endif
