package com.zelk.services.rms.util;

/** Declares the natives that libzelk_servers binds on JniTool. */
public class JniTool {
    public native int setProcessGroup(int a0, int a1, int a2);
    public native void setThreadGroup(int a0, int a1);
    public native int writeFile(String a0, String a1);
    public native int writeRscCgroup(String a0);
    public native String readFile(String a0);
}
