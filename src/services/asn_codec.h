#ifndef SARN_SERVICES_ASN_CODEC_H_
#define SARN_SERVICES_ASN_CODEC_H_

// BER encoding and decoding of snacc values for the general tasks.
//
// snacc's C++ runtime reports a decoding error by long-jumping out of the
// value's BDec (it writes a line to standard error first), and trusts the
// lengths it reads.  Everything a frame carries is outside input, so a
// payload is checked here for a complete, well-formed BER element before
// snacc sees it, and the long jump ends inside SarnAsnDecode.  The runtime
// also assembles constructed OCTET and BIT STRINGs on one process-wide
// stack, so decoding is serialised.

#include <cstddef>

class AsnType;

// The largest BER encoding the general tasks produce.
const size_t SARN_ASN_ENCODE_LIMIT = 100000;
// The deepest nesting of constructed elements a payload may have.
const int SARN_BER_MAX_DEPTH = 64;

// The length of the BER element at the start of data (trailing bytes are
// not looked at), or 0 when data does not start with a complete one:
// a tag of more than 4 bytes, more than 4 length bytes, an indefinite
// length on a primitive element, a length past its enclosing element or the
// end of data, an indefinite element without its end-of-contents, more
// than SARN_BER_MAX_DEPTH nested constructed elements, or an empty
// universal BOOLEAN, INTEGER, BIT STRING or ENUMERATED (snacc would read a
// content byte anyway and lose step with the lengths).  Never reads past
// data + len.
size_t SarnBerElementLen(const unsigned char* data, size_t len);

// Encodes value with its BEnc into a new array of exactly len bytes
// (release it with delete[]).  false, with buf null and len 0, when the
// encoding fails or needs more than limit bytes.
bool SarnAsnEncode(AsnType& value, char*& buf, int& len, size_t limit = SARN_ASN_ENCODE_LIMIT);

// Decodes the BER element at the start of data into value with its BDec.
// false when data is not a well-formed element (SarnBerElementLen), when
// snacc reports an error or reads past the element, or when it throws;
// value may then be partly filled and should only be deleted.
bool SarnAsnDecode(AsnType& value, const unsigned char* data, size_t len);

#endif  // SARN_SERVICES_ASN_CODEC_H_
