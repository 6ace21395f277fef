package com.zelk.services.sarpower;

/** Declares the natives that libzelk_servers binds on ZelkSarPowerStateService. */
public class ZelkSarPowerStateService {
    public native int nativeHandleSarPowerEnable(int a0);
    public native int nativeInitSarPowerState();
}
