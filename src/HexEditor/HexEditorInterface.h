// What a hex-editor widget offers the platform adapter of the core: scrolling, sizing and repainting.
#ifndef PLENWOOD_SRC_HEXEDITOR_HEXEDITORINTERFACE_H
#define PLENWOOD_SRC_HEXEDITOR_HEXEDITORINTERFACE_H

#include <stdint.h>

class HexEditorInterface {
public:
    virtual ~HexEditorInterface() = default;
    virtual void setContentMinimumWidth(int width) = 0;
    virtual void setContentHeight(uint64_t height) = 0;
    virtual void setScrollOffset(uint64_t offset) = 0;
    virtual double viewportHeight() = 0;
    virtual void redraw() = 0;
    // Scrolls so that the content coordinate y lies in the viewport; the column is not used.
    virtual void ensureVisible(int column, double y) = 0;
};

#endif
