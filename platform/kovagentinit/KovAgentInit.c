// Stand-in for the device's agent start-up library.  The inspection library
// links against it, as on the device, but calls nothing in it.
int KovAgentInitStandIn(void);
int KovAgentInitStandIn(void) { return 0; }
