package com.android.server.zpivot;

/** Declares the natives that libzelk_servers binds on PivotJniHandler. */
public class PivotJniHandler {
    public native int sendEvent(String a0);
}
