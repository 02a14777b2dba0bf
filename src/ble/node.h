/*
 * What the sensor node is, as the gateway knows it: the length of its MAC's text, its
 * modes (which of its two sensor channels are on) and the sampling periods it takes.
 * The protocol encodes them (at_command_encode.cpp), the link's steps and supervisor
 * follow them, the configuration check holds the file's values against them. C, header
 * only: it ships with linkcodec.o.
 */
#ifndef NODE_H
#define NODE_H

/* A node's MAC as the protocol writes it, in reports and commands: 12 hexadecimal
 * characters. */
#define AT_MAC_TEXT_LEN 12

/* The mode byte (VESK_MODE): bit 0 switches the inertial channel (accelerometer,
 * gyroscope, magnetometer), bit 1 the environmental one. The node takes 1 to 3. */
#define NODE_MODE_INERTIAL      0x01u
#define NODE_MODE_ENVIRONMENTAL 0x02u
#define NODE_MODE_MIN           NODE_MODE_INERTIAL
#define NODE_MODE_MAX           (NODE_MODE_INERTIAL | NODE_MODE_ENVIRONMENTAL)

/* The sampling periods the node knows, in milliseconds, each with its code in the
 * configuration word. 600000 is out of reach of the 16-bit period the link passes. */
#define NODE_PERIODS(X)                                                                            \
    X(10, 0x01) X(100, 0x02) X(1000, 0x03) X(10000, 0x04) X(30000, 0x05) X(60000, 0x06)          \
    X(600000, 0x07)
/* The longest period the link passes. */
#define NODE_PERIOD_PASSED_MAX 0xFFFFu

#endif /* NODE_H */
