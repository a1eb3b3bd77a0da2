// wg-quick parsing and the device configuration.
