package zelk.test;

/** Loads a library the way a system service does, from Java code. */
public final class Loader {
    private Loader() {}

    public static void load(String path) {
        System.load(path);
    }

    public static void main(String[] args) {
        System.load(args[0]);
        System.out.println("loaded");
    }
}
