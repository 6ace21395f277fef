package com.zelk.services.timezone;

/** A TZManagerService that lacks nativeUpdateTimeZoneDB, so its registration fails. */
public class TZManagerService {
    public native String nativeLocationToTimeZone(long a0, double a1, double a2);
    public native long initNativeTimeZoneDB();
}
