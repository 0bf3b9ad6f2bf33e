// The bundle's images against the screen layouts that name them: every image a layout names is
// drawn, at the size the layout draws it, and every image drawn is named somewhere.
#include "tools/make_images/bundle_images.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "agent/json/getters.h"
#include "agent/json/reader.h"
#include "gui/draw/font_leaks_test_support.h"
#include "gui/draw/platform_image.h"
#include "testing/file_contents.h"
#include "testing/temp_folder.h"

namespace BundleArt {
namespace {

// One reference from a layout to an image. The sizes are doubles because they come from JSON
// numbers; the test compares them with the whole-number sizes of the ImageSpec.
struct Use {
    std::string image;
    std::string where;  // layout file and element id, for the failure message
    double width;
    double height;
};

// Width and height of a rectangle key: its third and fourth numbers, 0 when absent.
std::pair<double, double> SizeOf(const json::Object& keys, const char* name) {
    // A rectangle holds x, y, width, height: [10, 20, 300, 40] gives {300, 40}. An absent or short
    // array gives a zero, which then shows up as a size mismatch.
    std::vector<double> numbers;
    json::GetJsonNumberArray(keys, name, numbers);
    return {numbers.size() > 2 ? numbers[2] : 0, numbers.size() > 3 ? numbers[3] : 0};
}

// Adds nothing when the string isn't there, so optional keys can be passed freely. Duplicates are
// kept on purpose: two elements naming one image are two uses, and each one's size is checked.
void AddUse(std::vector<Use>& uses, const json::Object& keys, const char* key,
            std::pair<double, double> size, const std::string& where) {
    std::string image;
    if (json::GetJsonString(keys, key, image))
        uses.push_back(Use{image, where + " " + key, size.first, size.second});
}

void AddSelectableUses(std::vector<Use>& uses, const json::Object& keys, const std::string& where) {
    // Both images are drawn in the same box, so they must have the same size.
    const auto size = SizeOf(keys, "image_bounds");
    AddUse(uses, keys, "image_bg", size, where);
    AddUse(uses, keys, "image_selected", size, where);
}

// Every image the layouts in resources/layouts name, with the size each use draws it at.
std::vector<Use> ImagesTheLayoutsName() {
    std::vector<Use> uses;
    const std::filesystem::path folder = std::string(OSTV_SOURCE_DIR) + "/resources/layouts";
    // The iterator's order is unspecified and it doesn't enter subfolders. The checks below don't
    // depend on the order.
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        json::Object root;
        json::Reader::Read(root, ostv::testing::ReadFile(entry.path().string()));
        for (const json::Value& element : root["screen"]) {
            // An element is an object whose member name is its type and whose value holds its
            // keys, as in {"button": {"id": ...}}.
            const std::string type = element.begin().key();
            const json::Object& keys = element.begin().value();
            std::string id;
            json::GetJsonString(keys, "id", id);
            const std::string where = entry.path().filename().string() + " " + type + " " + id;
            const auto bounds = SizeOf(keys, "bounds");
            if (type == "frame" || type == "image")
                AddUse(uses, keys, "asset", bounds, where);
            if (type == "button") {
                // The button's states replace one another in the same bounds, so the four images
                // share one size.
                for (const char* key : {"image_up", "image_hover", "image_down", "image_disabled"})
                    AddUse(uses, keys, key, bounds, where);
            }
            if (type == "progress") {
                AddUse(uses, keys, "image_progress_empty", bounds, where);
                AddUse(uses, keys, "image_progress_full", bounds, where);
                // The lead image has a box of its own; measuring it by the bar's bounds would
                // report a false mismatch.
                AddUse(uses, keys, "image_progress_lead", SizeOf(keys, "lead_box"), where);
            }
            if (type == "status" || type == "link")
                AddUse(uses, keys, "image", SizeOf(keys, "image_box"), where);
            if (type == "checkbox" || type == "radiobutton" || type == "listitem")
                AddSelectableUses(uses, keys, where);
            // The panel keeps its buttons' images in a nested object, so the keys are read from
            // there instead of from the panel.
            if (type == "radiobuttonpanel")
                AddSelectableUses(uses, *json::FindJsonMember(keys, "radiobutton"),
                                  where + " template");
        }
    }
    return uses;
}

TEST(BundleImagesTest, EveryImageALayoutNamesIsDrawnAtTheSizeItIsUsed) {
    std::map<std::string, const ImageSpec*> specs;
    // The map keeps pointers into the vector that BundleImages returns by reference. A name seen
    // twice makes emplace return false, which fails the check.
    for (const ImageSpec& spec : BundleImages())
        EXPECT_TRUE(specs.emplace(spec.name, &spec).second) << "twice: " << spec.name;
    const std::vector<Use> uses = ImagesTheLayoutsName();
    // With no uses, the loop below would pass without comparing a single size.
    ASSERT_FALSE(uses.empty());
    std::set<std::string> used;
    for (const Use& use : uses) {
        SCOPED_TRACE(use.where);
        used.insert(use.image);
        const auto found = specs.find(use.image);
        // Must be an ASSERT, because the next lines dereference the iterator.
        ASSERT_NE(found, specs.end()) << use.image << " is not drawn";
        EXPECT_EQ(found->second->width, use.width) << use.image;
        EXPECT_EQ(found->second->height, use.height) << use.image;
    }
    // The opposite direction: an image that is drawn but not named. A set counts 0 or 1, so 1
    // means named at least once, however many layouts share it.
    for (const ImageSpec& spec : BundleImages())
        EXPECT_EQ(used.count(spec.name), 1u) << spec.name << " is named by no layout";
}

TEST(BundleImagesTest, WritesEveryImageAsAPngOfItsSize) {
    ostv::testing::TempFolder folder;
    ASSERT_TRUE(folder.ok());
    std::string error;
    ASSERT_TRUE(WriteBundleImages(folder.path(), &error)) << error;
    std::vector<std::string> expected;
    for (const ImageSpec& spec : BundleImages()) {
        SCOPED_TRACE(spec.name);
        expected.push_back(spec.name);
        // Reading the file back through the image loader proves that it decodes, not just that it
        // exists.
        auto image = ui::PlatformImage::LoadFile(spec.name, folder / spec.name);
        ASSERT_NE(image, nullptr);
        EXPECT_EQ(image->width(), spec.width);
        EXPECT_EQ(image->height(), spec.height);
    }
    // The specs have an order of their own, so the names are sorted before the comparison with the
    // folder's listing. An extra file makes the two lists differ.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(folder.Names(), expected);  // and no temporary file left behind
}

TEST(BundleImagesTest, AFolderThatCannotBeWrittenFails) {
    std::string error;
    EXPECT_FALSE(WriteBundleImages("/nonexistent-folder/images", &error));
    EXPECT_NE(error.find("cannot write"), std::string::npos) << error;
}

}  // namespace
}  // namespace BundleArt
