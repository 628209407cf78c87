/* Named results of the socket layer, shared by every file of the layer. */
#ifndef NETSDK_SOCKET_SOCKETERR_H
#define NETSDK_SOCKET_SOCKETERR_H

/* Result codes (also the socket's last error, 'serr'). */
#define SOCKERR_NONE (0) /* would block or in progress */
#define SOCKERR_CLOSED (-1)
#define SOCKERR_NOTCONN (-2)
#define SOCKERR_UNREACH (-5)
#define SOCKERR_REFUSED (-6)
#define SOCKERR_OTHER (-7)
#define SOCKERR_INVALID (-11)
#define SOCKERR_RESET (-13)
/* A control or information selector the socket does not take, a bad argument to it, a full or missing table
   entry, or a layer that is not started. */
#define SOCKERR_FAILED (-1)

/* SocketCreate failures. */
#define SOCKERR_CREATE_STARTED (-1) /* the layer is already started */
#define SOCKERR_CREATE_MEMORY (-2)  /* no memory for the state, the lock or the address map */
#define SOCKERR_CREATE_NETWORK (-3) /* the system's network layer could not be started */
#define SOCKERR_CREATE_CACHE (-4)   /* the host-name cache could not be created */
#define SOCKERR_CREATE_WAKE (-5)    /* the wake event could not be created */
#define SOCKERR_CREATE_THREAD (-6)  /* the receive thread could not be started */
/* SocketAddrMapRelease: the address is not mapped. */
#define SOCKERR_NOT_MAPPED (-2)

#endif
