/* Additions to Mbed TLS's default configuration for the WebRTC stack. */
#ifndef LUMARO_MBEDTLS_CONFIG_H
#define LUMARO_MBEDTLS_CONFIG_H

/* The DTLS handshake of a WebRTC connection negotiates SRTP profiles (RFC 5764) even when only
 * data channels are used. */
#define MBEDTLS_SSL_DTLS_SRTP

/* Connections are set up on several threads at once; the PSA key store and the entropy
 * sources are shared between them. */
#define MBEDTLS_THREADING_C
#define MBEDTLS_THREADING_PTHREAD

#endif
