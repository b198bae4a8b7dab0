// The full-screen console on an in-process server, driven by keys and mouse
// reports without a terminal and read back from its drawing.
#pragma once
#include <initializer_list>
#include <string>

#include "console/dialogs.h"
#include "console/keys.h"
#include "core/log.h"
#include "support/operator.h"

// Adds the console to OperatorServer; every helper is static and works on the process's UI and the
// one shared grid.
class Console : public OperatorServer {
protected:
    void SetUp() override {
        OperatorServer::SetUp();
        ryUiReset("ZubServer dedicated lobby and relay server - (protocol version 9)");
    }
    void TearDown() override {
        // The log tap is cleared before the base teardown so that no test's tap outlives it.
        ryLogSetTap(nullptr);
        OperatorServer::TearDown();
    }

    static void key(int k) {
        KeyEvent e{};
        e.key = k;
        ryUiKey(e);
    }
    static void keys(std::initializer_list<int> list) {
        for (int k : list) key(k);
    }
    static void typeText(const std::string& text) {
        // Each char goes through unsigned char, so bytes above 127 become key codes 128 to 255,
        // not negative numbers.
        for (char c : text) key(static_cast<unsigned char>(c));
    }
    static void click(int row, int col) {
        KeyEvent e{};
        e.key = CK_MOUSE;
        e.mouseRow = row;
        e.mouseCol = col;
        e.mouseLeftPress = true;
        ryUiKey(e);
    }
    static std::string screen(int rows = 40, int cols = 160) {
        ryUiRender(&grid, rows, cols);
        // Static and sized for the largest grid, with one extra char per row and one at the end;
        // the returned string copies it.
        static char text[GRID_ROWS * (GRID_COLS + 1) + 1];
        ryUiGridText(&grid, text, sizeof text);
        return text;
    }
    static std::string row(int r) {
        std::string line;
        for (int c = 0; c < grid.cols; ++c) {
            char ch = grid.cells[r][c].ch;
            // The vertical line glyph reads as '|' so that expected rows can be written as plain
            // text.
            line += ch == GLYPH_VLINE ? '|' : ch;
        }
        return line;
    }
    static const ConsoleWindow* top() { return ryUiTopWindow(); }
    static std::string topBoxText() {
        const ConsoleWindow* w = top();
        // With no top window, or one that is not a box, "<no box>" comes back, so a comparison
        // fails with readable text.
        return w && w->kind == WindowKind::Box ? w->box.text : "<no box>";
    }

    // The Info Chat Room dialog through the File menu.
    static void openInfoChat() { keys({CK_ALT | 'f', 'c'}); }

    // row() reads only what the last screen() call drew.
    static inline ConsoleGrid grid;
};
